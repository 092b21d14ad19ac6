/*
 * Puts the comma that is due, then the name or value, and leaves in afterValue_ whether the next
 * item needs one.
 */
#include "cli/JsonWriter.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace monodar::cli {

JsonWriter& JsonWriter::Name(std::string_view name) {
    Separate();
    Quoted(name);
    Put(':');
    // Otherwise the value's own Separate() would put a comma after the colon.
    afterValue_ = false;
    return *this;
}

JsonWriter& JsonWriter::String(std::string_view text) {
    Separate();
    Quoted(text);
    return Written();
}

JsonWriter& JsonWriter::Double(double value) {
    Separate();
    Put(nlohmann::ordered_json(value).dump());
    return Written();
}

void JsonWriter::Quoted(std::string_view text) {
    // Bytes from 0x80 up fail this whether char is signed or not.
    const bool plain = std::all_of(text.begin(), text.end(),
                                   [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; });
    if (plain) {
        Put('"');
        Put(text);
        Put('"');
    } else {
        Put(nlohmann::ordered_json(std::string(text))
                .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

}  // namespace monodar::cli
