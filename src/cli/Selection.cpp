#include "cli/Selection.h"

#include "cli/Names.h"
#include "cli/Options.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>

namespace monodar::cli {

std::vector<Input> KeepShard(const std::vector<Input>& inputs, unsigned index, unsigned count) {
    std::vector<Input> kept;
    kept.reserve(inputs.size() / count + 1);
    for (size_t k = index - 1; k < inputs.size(); k += count) kept.push_back(inputs[k]);
    return kept;
}

std::optional<ShardChoice> ParseShard(const std::string& text) {
    const size_t slash = text.find('/');
    if (slash == std::string::npos) return std::nullopt;
    const auto count = StrictNumber(text.substr(slash + 1), 1, MaxShards);
    if (!count) return std::nullopt;
    const auto index = StrictNumber(text.substr(0, slash), 1, *count);
    if (!index) return std::nullopt;
    return ShardChoice{*index, *count};
}

std::string DoneList::Key(const std::string& nameOrBytes, bool bytes, const FileStamp& stamp) {
    // The name last: it may hold any byte, the numbers before it cannot be confused with it.
    return (bytes ? "b " : "f ") + std::to_string(stamp.SizeBytes) + " " + std::to_string(stamp.MtimeNs) +
           " " + nameOrBytes;
}

std::optional<DoneList> DoneList::Read(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = std::strerror(errno ? errno : ENOENT);
        return std::nullopt;
    }
    DoneList list;
    std::string line;
    while (std::getline(in, line)) {
        const auto j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
        if (!j.is_object()) continue;
        const auto size = j.find("sizeBytes"), mtime = j.find("mtimeNs"), result = j.find("result");
        if (size == j.end() || mtime == j.end() || !size->is_number_unsigned() || !mtime->is_number_integer())
            continue;
        const FileStamp stamp{size->get<uint64_t>(), mtime->get<int64_t>()};
        const auto bytes = j.find("fileBytes"), file = j.find("file");
        std::string key;
        if (bytes != j.end() && bytes->is_string())
            key = Key(bytes->get<std::string>(), true, stamp);
        else if (file != j.end() && file->is_string())
            key = Key(file->get<std::string>(), false, stamp);
        else
            continue;
        const bool failed = result == j.end() || !result->is_string() || *result == "error";
        (failed ? list.failed_ : list.done_).insert(std::move(key));
    }
    if (in.bad()) {
        error = std::strerror(errno ? errno : EIO);
        return std::nullopt;
    }
    return list;
}

bool DoneList::Contains(const std::string& file, const FileStamp& stamp) const {
    const std::string key =
        IsValidUtf8(file) ? Key(file, false, stamp) : Key(EscapedBytes(file), true, stamp);
    return done_.count(key) > 0 && failed_.count(key) == 0;
}

}  // namespace monodar::cli
