/*
 * Turns a Question into the texts and buttons of a task dialog and shows it modally.
 * question_dialog picks the page's texts for the language and fills the tool name into the close
 * body; show_question hands them to TaskDialogIndirect, keeps the caller's HWND pointing at the
 * open dialog through the on_dialog callback, and maps the pressed button back to an answer with
 * answer_of.
 */
#include "question_dialog.hpp"

// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include "platform/windows/wide.hpp"

namespace corvane::win32 {

namespace {

using platform::win::widen;

// The tool's name keeps its own direction inside a Persian sentence, as the page's
// isolated span does.
std::wstring isolated(const std::string& name) {
  // An empty name stays empty, with no stray isolate marks; otherwise the name is wrapped in
  // U+2066 (left-to-right isolate) and U+2069 (pop directional isolate).
  if (name.empty()) return {};
  return L"\u2066" + widen(name) + L"\u2069";
}

std::wstring with_tool(const char* body, const std::string& tool) {
  std::wstring text = widen(body);
  const std::wstring mark = L"{tool}";
  const std::wstring name = isolated(tool);
  // Each search resumes past the inserted name, so a name that itself contains {tool} is not
  // replaced again.
  for (size_t at = text.find(mark); at != std::wstring::npos;
       at = text.find(mark, at + name.size())) {
    text.replace(at, mark.size(), name);
  }
  return text;
}

struct Shown {
  HWND* where;
};

HRESULT CALLBACK on_dialog(HWND hwnd, UINT note, WPARAM, LPARAM, LONG_PTR data) {
  auto* shown = reinterpret_cast<Shown*>(data);
  // A null pointer means the caller does not track the dialog's window.
  if (!shown->where) return S_OK;
  // The dialog's window is known from its creation until its destruction, so the caller can bring
  // it forward while it is open.
  if (note == TDN_CREATED) *shown->where = hwnd;
  if (note == TDN_DESTROYED) *shown->where = nullptr;
  return S_OK;
}

}  // namespace

QuestionDialog question_dialog(const Question& question, std::string_view product_name) {
  const QuestionTexts& t = question_texts(question.english);
  QuestionDialog d;
  d.title = widen(product_name);
  d.right_to_left = !question.english;
  if (question.kind == Question::Kind::close) {
    d.instruction = widen(t.close_title);
    d.content = with_tool(t.close_body, question.tool_name);
    d.buttons = {
        {kHideButton, widen(t.hide)}, {kQuitButton, widen(t.quit)}, {IDCANCEL, widen(t.cancel)}};
    d.default_button = kHideButton;
  } else {
    d.instruction = widen(t.quit_title);
    d.content = widen(t.quit_body);
    d.buttons = {{kQuitButton, widen(t.quit_anyway)}, {IDCANCEL, widen(t.cancel)}};
    d.default_button = IDCANCEL;
  }
  return d;
}

QuestionAnswer answer_of(int button_id) {
  switch (button_id) {
    case kHideButton:
      return QuestionAnswer::hide;
    case kQuitButton:
      return QuestionAnswer::quit;
    default:
      return QuestionAnswer::cancel;
  }
}

QuestionAnswer show_question(HWND owner, const QuestionDialog& dialog, HWND* shown) {
  std::vector<TASKDIALOG_BUTTON> buttons;
  // The button texts point into `dialog`, which outlives the modal call.
  for (const auto& b : dialog.buttons) buttons.push_back({b.id, b.text.c_str()});
  Shown state{shown};
  TASKDIALOGCONFIG config{};
  config.cbSize = sizeof config;
  config.hwndParent = owner;
  config.hInstance = ::GetModuleHandleW(nullptr);
  // Allowing cancellation lets Escape and the close box end the dialog with IDCANCEL; Persian gets
  // the right-to-left layout.
  config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW |
                   (dialog.right_to_left ? TDF_RTL_LAYOUT : 0);
  config.pszWindowTitle = dialog.title.c_str();
  config.pszMainInstruction = dialog.instruction.c_str();
  config.pszContent = dialog.content.c_str();
  config.cButtons = static_cast<UINT>(buttons.size());
  config.pButtons = buttons.data();
  config.nDefaultButton = dialog.default_button;
  config.pfCallback = &on_dialog;
  config.lpCallbackData = reinterpret_cast<LONG_PTR>(&state);
  int pressed = 0;
  const HRESULT hr = ::TaskDialogIndirect(&config, &pressed, nullptr, nullptr);
  // Cleared whatever happened inside, so the pointer never outlives the dialog.
  if (shown) *shown = nullptr;
  // A failed call counts as cancel, like a dismissed dialog.
  return SUCCEEDED(hr) ? answer_of(pressed) : QuestionAnswer::cancel;
}

}  // namespace corvane::win32
