/*
 * Maps an error kind, or a run-time I/O error number, to its texts through one constexpr table.
 * Lookups by kind index the table directly, while lookups by number search it and fall back to
 * IoError. The exception constructors build on the same lookups, so what() and the window text for
 * a kind agree.
 */
#include "analysis/Errors.h"

namespace monodar {
namespace {

// A row's two texts need not both hold "{}": for Undecodable the detail appears only in the
// English one.
constexpr ErrorKindText Table[] = {
    {ErrorKind::FileNotFound, "not-found", "cannot read: file not found (check the path)",
     "Datei nicht gefunden", IoFileNotFound},
    {ErrorKind::PathNotFound, "path-not-found",
     "cannot read: a folder on the path does not exist or the name is invalid (check the path)",
     "Ungültiger Dateiname", IoPathNotFound},
    {ErrorKind::TooManyOpenFiles, "too-many-files",
     "cannot open: too many open files (raise the limit with ulimit -n, or use fewer --jobs)",
     "Zu viele geöffnete Dateien", IoTooManyOpenFiles},
    {ErrorKind::AccessDenied, "access-denied",
     "cannot read: access denied, or not a regular file (check the permissions; FIFOs and devices are not "
     "read)",
     "Dateizugriff verweigert", IoAccessDenied},
    {ErrorKind::ReadPastEnd, "read-past-end",
     "the file ends before a point's block (the file is cut short; a smaller --samples may fit)",
     "Versuch hinter dem Dateiende zu lesen", IoReadPastEnd},
    {ErrorKind::IoError, "io-error", "cannot read: I/O error {} (check the disk or the network share)",
     "E/A-Fehler {}", 0},
    {ErrorKind::SilentScan, "silent-scan",
     "the scan found only silence (peak 0): no factor and no result (check the recording; --samples 0 "
     "reads nothing)",
     "Gleitkommadivision durch Null", 0},
    {ErrorKind::CountTooLarge, "count-too-large", "--samples must not exceed 2000",
     "Samples per Point of Analysis must not exceed 2000", 0},
    {ErrorKind::Undecodable, "undecodable", "{}", "Unbekanntes Dateiformat", 0},
    {ErrorKind::NoSuchStream, "no-such-stream", "{}", "Unbekannter Datenstrom", 0},
    {ErrorKind::Failed, "failed", "cannot analyse: {}", "{}", 0},
};

// The rows are in the order of the enum, so that a kind finds its row by its value.
constexpr bool InEnumOrder() {
    for (size_t k = 0; k < std::size(Table); ++k)
        if (size_t(Table[k].Kind) != k) return false;
    // The loop alone would accept a table that lacks its last rows. Failed has to stay the last
    // enumerator for this count to cover every kind.
    return std::size(Table) == size_t(ErrorKind::Failed) + 1;
}
static_assert(InEnumOrder());

// Replaces the first "{}" only and never rescans the detail, so braces inside a decoder's text
// survive. "E/A-Fehler {}" with "30" splits at 11 and gives "E/A-Fehler 30"; a text without "{}"
// drops the detail.
std::string Filled(std::string_view text, std::string_view detail) {
    const size_t at = text.find("{}");
    if (at == std::string_view::npos) return std::string(text);
    std::string filled(text.substr(0, at));
    filled += detail;
    filled += text.substr(at + 2);
    return filled;
}

}  // namespace

std::span<const ErrorKindText> ErrorKinds() {
    return Table;
}

const ErrorKindText& TextOf(ErrorKind kind) {
    // Unchecked index: kind must be a declared enumerator.
    return Table[size_t(kind)];
}

std::string ErrorMessage(ErrorKind kind, std::string_view detail) {
    return Filled(TextOf(kind).Message, detail);
}

std::string ErrorWindowText(ErrorKind kind, std::string_view detail) {
    return Filled(TextOf(kind).WindowText, detail);
}

// The base is initialised before the members, so the text is built before detail is moved from.
KindError::KindError(ErrorKind kind, std::string detail)
    : std::runtime_error(ErrorWindowText(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

ErrorKind InOutError::KindFor(int code) {
    // 0 means the row has no number of its own, so code 0 falls through to IoError.
    for (const ErrorKindText& row : Table)
        if (row.IoCode != 0 && row.IoCode == code) return row.Kind;
    return ErrorKind::IoError;
}

std::string InOutError::MessageFor(int code) {
    return ErrorWindowText(KindFor(code), std::to_string(code));
}

// Only IoError's texts show the number; other kinds keep an empty detail, and Code() still returns
// it.
InOutError::InOutError(int code)
    : KindError(KindFor(code), KindFor(code) == ErrorKind::IoError ? std::to_string(code) : std::string()),
      code_(code) {}

ZeroDivideError::ZeroDivideError() : KindError(ErrorKind::SilentScan) {}

CountTooLargeError::CountTooLargeError() : KindError(ErrorKind::CountTooLarge) {}

}  // namespace monodar
