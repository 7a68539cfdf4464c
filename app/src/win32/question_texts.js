// Writes the texts of the close question and the quit warning, in both languages, from
// the page's own ui/i18n.js, so that the dialogs of the build without a page say what
// the page says.
//
//   node question_texts.js <ui/i18n.js> <out.cpp>
"use strict";
const fs = require("fs");
const vm = require("vm");

const [, , input, output] = process.argv;
const strings = vm.runInNewContext(fs.readFileSync(input, "utf8") + "\n;STRINGS", {});

// Member of QuestionTexts <- key of the page's texts.
const fields = [
  ["close_title", "closeTitle"],
  ["close_body", "closeBody"],
  ["hide", "hideTray"],
  ["quit", "quit"],
  ["cancel", "cancel"],
  ["quit_title", "quitWarnTitle"],
  ["quit_body", "quitWarnBody"],
  ["quit_anyway", "quitAnyway"],
];

// Every byte outside plain ASCII as an octal escape: the literal is the UTF-8 text
// whatever the compiler takes the source's encoding to be.
function literal(text) {
  let out = '"';
  for (const b of Buffer.from(text, "utf8")) {
    const c = String.fromCharCode(b);
    if (b >= 0x20 && b < 0x7f && c !== '"' && c !== "\\" && c !== "?") out += c;
    else out += "\\" + b.toString(8).padStart(3, "0");
  }
  return out + '"';
}

function block(lang) {
  const table = strings[lang];
  if (!table) throw new Error("i18n.js has no texts for " + lang);
  return fields
    .map(([member, key]) => {
      if (typeof table[key] !== "string") throw new Error("i18n.js has no " + lang + "." + key);
      return "    " + literal(table[key]) + ",  // " + member;
    })
    .join("\n");
}

const text = `// Made by question_texts.js from ui/i18n.js; do not edit.
#include "question_dialog.hpp"

namespace corvane::win32 {

namespace {
const QuestionTexts kEnglish{
${block("en")}
};
const QuestionTexts kPersian{
${block("fa")}
};
}  // namespace

const QuestionTexts& question_texts(bool english) {
  return english ? kEnglish : kPersian;
}

}  // namespace corvane::win32
`;
fs.writeFileSync(output, text);
