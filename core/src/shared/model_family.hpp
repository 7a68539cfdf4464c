#pragma once
// The provider whose models a tool prefers. A tool's adapter names it and the model
// list orders by it, so it sits below both.

namespace corvane {

// The provider whose models a tool prefers; the model list puts it first.
enum class ModelFamily { anthropic, openai, any };

}  // namespace corvane
