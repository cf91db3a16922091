#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace velmora {

// Gives the replacement text of one "<#name parameters>" tag.
using TagHandler =
    std::function<std::string(std::string_view tagName, std::string_view tagParameters)>;

// Copies `templateText`, replacing every tag: "<#", the tag name, optional
// parameters after a blank, and the next ">". A "<" not followed by "#", and
// a tag that is never closed, are copied as they stand.
std::string replaceTags(std::string_view templateText, const TagHandler& onTag);

// A template file's text in UTF-8: after a UTF-8 byte-order mark the file is
// UTF-8 (the mark is dropped); without one it is taken as Latin-1, one
// character per byte. Throws EFOpenError when the file cannot be read.
std::string readTemplateText(const std::filesystem::path& templateFile);

// A page made from a template file. The file is read anew for every page,
// so an edited template shows at the next request without a restart.
class PageProducer {
  public:
    explicit PageProducer(std::filesystem::path templateFile)
        : templateFile_(std::move(templateFile)) {}

    const std::filesystem::path& templateFile() const { return templateFile_; }
    std::string content(const TagHandler& onTag) const {
        return replaceTags(readTemplateText(templateFile_), onTag);
    }

  private:
    std::filesystem::path templateFile_;
};

}  // namespace velmora
