/*
 * Turns a template's bytes into UTF-8 text and fills in its tags in one pass from left to right,
 * taking each replacement from the caller's handler.
 */
#include "web/page_producer.h"

#include "common/text_encoding.h"
#include "web/file_access.h"

namespace velmora {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

std::string replaceTags(std::string_view templateText, const TagHandler& onTag) {
    std::string page;
    page.reserve(templateText.size());
    std::size_t pos = 0;
    for (;;) {
        const auto open = templateText.find("<#", pos);
        // The first ">" closes the tag, so parameters cannot contain one; without an opening, npos
        // is carried over and the rest is copied.
        const auto close = open == std::string_view::npos ? open : templateText.find('>', open + 2);
        if (close == std::string_view::npos) {
            page.append(templateText.substr(pos));
            return page;
        }
        page.append(templateText.substr(pos, open - pos));
        // "<#Row a b>" at 0 closes at 9: the name is "Row", the parameters "a b".
        std::string_view inside = templateText.substr(open + 2, close - open - 2);
        std::size_t nameEnd = 0;
        while (nameEnd < inside.size() && !isBlank(inside[nameEnd])) {
            ++nameEnd;
        }
        std::string_view parameters = inside.substr(nameEnd);
        while (!parameters.empty() && isBlank(parameters.front())) {
            parameters.remove_prefix(1);
        }
        page += onTag(inside.substr(0, nameEnd), parameters);
        // The search goes on in the template, so tags inside a replacement are not expanded.
        pos = close + 1;
    }
}

std::string readTemplateText(const std::filesystem::path& templateFile) {
    const std::string bytes = readWholeFile(templateFile);
    if (bytes.starts_with(kUtf8Mark)) {
        return bytes.substr(kUtf8Mark.size());
    }
    return latin1ToUtf8(bytes);
}

}  // namespace velmora
