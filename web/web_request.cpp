/*
 * Looks names up by scanning the entries in order, ignoring letter case, and hands a response to
 * its sender, after which it counts as sent.
 */
#include "web/web_request.h"

#include <algorithm>

#include "common/ascii_case.h"

namespace velmora {

void NameValueList::add(std::string name, std::string value) {
    entries_.emplace_back(std::move(name), std::move(value));
}

void NameValueList::set(std::string_view name, std::string value) {
    const auto first = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return equalsIgnoringCase(entry.first, name);
    });
    if (first == entries_.end()) {
        entries_.emplace_back(std::string(name), std::move(value));
        return;
    }
    // The first match keeps its place and its stored spelling; later matches go. With A=1, B=2,
    // a=3, setting "a" to 9 leaves A=9, B=2.
    first->second = std::move(value);
    entries_.erase(
        std::remove_if(std::next(first), entries_.end(),
                       [&](const Entry& entry) { return equalsIgnoringCase(entry.first, name); }),
        entries_.end());
}

void NameValueList::remove(std::string_view name) {
    std::erase_if(entries_,
                  [&](const Entry& entry) { return equalsIgnoringCase(entry.first, name); });
}

std::optional<std::string> NameValueList::find(std::string_view name) const {
    for (const auto& [entryName, entryValue] : entries_) {
        if (equalsIgnoringCase(entryName, name)) {
            return entryValue;
        }
    }
    return std::nullopt;
}

// An absent name and an empty value look alike here; find() tells them apart.
std::string NameValueList::value(std::string_view name) const {
    return find(name).value_or(std::string());
}

void WebResponse::send() {
    if (sent_) {
        return;
    }
    if (sender_) {
        sender_(*this);
    }
    // Set only once the sender returns, so one that throws leaves the answer unsent; without a
    // sender it is still marked.
    sent_ = true;
}

}  // namespace velmora
