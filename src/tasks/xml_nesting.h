#pragma once
// Guard in front of QtXml's DOM parser, which recurses once per nesting level: a deep enough file
// would exhaust the stack and end the process.
#include <QByteArray>

// Element nesting our files may have (theirs is at most six); anything deeper is refused.
inline constexpr int kMaxXmlNesting = 256;

// True when `text` is well-formed XML to a streaming parser and nests no deeper than kMaxXmlNesting.
[[nodiscard]] bool xml_nesting_is_safe(const QByteArray& text);
