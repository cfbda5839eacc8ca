/*
 * Fuzzes readableParagraphs on arbitrary bytes, with the first 16 bytes as the title. Checks each
 * paragraph's shape, that input of only lowercase letters and digits comes back as one unchanged
 * paragraph, and that rendering is empty exactly when no paragraphs are found.
 */
#include <algorithm>

#include "fuzz.h"
#include "html/readable.h"
#include "text/codepage.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, size_t size) {
  using namespace ravelkin;
  const std::string input = bytesOf(data, size);
  // substr(0, 16) on shorter input takes all of it, so the title may equal the input.
  const std::vector<Text> paragraphs = readableParagraphs(input, input.substr(0, 16));
  for (const Text& p : paragraphs) {
    // Each paragraph is one trimmed, non-empty line of well-formed text.
    FUZZ_CHECK(!p.empty());
    FUZZ_CHECK(p.find_first_of(std::string_view("\r\n\0", 3)) == Text::npos);
    FUZZ_CHECK(p.front() != ' ' && p.back() != ' ');
    FUZZ_CHECK(!p.starts_with("\xA1\xA1"));
    FUZZ_CHECK(isValidGb18030(p));
  }
  // Text without markup, references or spaces comes through whole.
  if (std::all_of(input.begin(), input.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
      }) && !input.empty()) {
    const std::vector<Text> plain = readableParagraphs(input);
    FUZZ_CHECK(plain.size() == 1 && plain[0] == input);
  }
  const Text body = renderParagraphs(paragraphs, ParagraphSpacing::BlankLine);
  FUZZ_CHECK(body.empty() == paragraphs.empty());
  // The result is discarded; the call is made only so it runs on every input.
  comparableText(input);
  return 0;
}
