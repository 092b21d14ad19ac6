#include "analysis/RecordingKind.h"

namespace monodar {
namespace {

char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool EndsWithNoCase(const std::string& name, const std::string& lowerSuffix) {
    if (name.size() < lowerSuffix.size()) return false;
    const size_t start = name.size() - lowerSuffix.size();
    for (size_t k = 0; k < lowerSuffix.size(); ++k)
        if (Lower(name[start + k]) != lowerSuffix[k]) return false;
    return true;
}

}  // namespace

const std::vector<RecordingFileType>& RecordingFileTypes() {
    static const std::vector<RecordingFileType> types = {{"stereo WAV", {".wav"}}};
    return types;
}

bool HasRecordingExtension(const std::string& name) {
    for (const RecordingFileType& type : RecordingFileTypes())
        for (const std::string& ext : type.Extensions)
            if (EndsWithNoCase(name, ext)) return true;
    return false;
}

std::string OpenDialogFilter() {
    std::string filter;
    for (const RecordingFileType& type : RecordingFileTypes()) {
        if (!filter.empty()) filter += ";;";
        filter += type.Name + " (";
        for (size_t k = 0; k < type.Extensions.size(); ++k) filter += (k ? " *" : "*") + type.Extensions[k];
        filter += ")";
    }
    return filter;
}

}  // namespace monodar
