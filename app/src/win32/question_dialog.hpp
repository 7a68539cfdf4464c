#pragma once
// The close question and the quit warning of the build without a page, asked with the
// system's task dialog. Their texts are the page's own (ui/i18n.js, turned into
// question_texts.cpp at build time), in the state's language.

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"

namespace corvane::win32 {

// The page's texts of the two questions, UTF-8. close_body holds "{tool}".
struct QuestionTexts {
  const char* close_title;
  const char* close_body;
  const char* hide;
  const char* quit;
  const char* cancel;
  const char* quit_title;
  const char* quit_body;
  const char* quit_anyway;
};
const QuestionTexts& question_texts(bool english);

// The button ids; cancel is the dialog's own IDCANCEL, so that Escape and the close
// box mean cancel.
inline constexpr int kHideButton = 100;
inline constexpr int kQuitButton = 101;

struct QuestionDialog {
  struct Button {
    int id;
    std::wstring text;
  };
  std::wstring title;        // the window's title: the product name
  std::wstring instruction;  // the page's dialog heading
  std::wstring content;      // the page's dialog text
  std::vector<Button> buttons;
  int default_button = IDCANCEL;
  bool right_to_left = false;
};

// What the dialog shows for the question, with the buttons in the page's order: the
// close question offers hiding to the tray (the default), quit and cancel; the quit
// warning offers quit and cancel (the default).
QuestionDialog question_dialog(const Question& question, std::string_view product_name);

// The answer of a pressed button; anything else (the dialog dismissed) is cancel.
QuestionAnswer answer_of(int button_id);

// Shows the dialog modally over `owner` (may be none) and returns the answer. Main
// thread. `shown` is set to the dialog's window while it is on screen, and cleared
// before the call returns.
QuestionAnswer show_question(HWND owner, const QuestionDialog& dialog, HWND* shown);

}  // namespace corvane::win32
