#pragma once
// The errors the analysis raises, and every kind of error a file's report can carry. The window
// shows an error's German text word for word; monodar-cli gives its stable code and an English
// text that says what to do. Both come from the one table of ErrorKinds().

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>

namespace monodar {

enum class ErrorKind : uint8_t {
    FileNotFound,
    PathNotFound,
    TooManyOpenFiles,
    AccessDenied,
    ReadPastEnd,
    IoError,        // any other I/O error number
    SilentScan,     // the peak scan found only silence
    CountTooLarge,  // more sample pairs per point than the read buffer holds
    Undecodable,    // the decoder cannot read the file or the stream
    NoSuchStream,   // --stream names no audio stream of the file
    Failed,         // anything else
};

// One row of the table. A text's "{}" stands for the error's detail: the I/O error number, the
// decoder's or another error's own text.
struct ErrorKindText {
    ErrorKind Kind;
    const char* Code;        // stable, as monodar-cli's JSON gives it in "errorCode"
    const char* Message;     // English, for monodar-cli: what went wrong and what to do
    const char* WindowText;  // as the window shows it (German, as it always has)
    int IoCode;              // the run-time's I/O error number of the kind, or 0
};

// Every kind, in the order of ErrorKind.
std::span<const ErrorKindText> ErrorKinds();
const ErrorKindText& TextOf(ErrorKind kind);

// The table's texts with the detail in place of "{}".
std::string ErrorMessage(ErrorKind kind, std::string_view detail = {});
std::string ErrorWindowText(ErrorKind kind, std::string_view detail = {});

// An error of a known kind; what() is its window text.
class KindError : public std::runtime_error {
public:
    ErrorKind Kind() const noexcept { return kind_; }
    // What goes in place of the texts' "{}" (empty for kinds whose texts have none).
    const std::string& Detail() const noexcept { return detail_; }

protected:
    explicit KindError(ErrorKind kind, std::string detail = {});

private:
    ErrorKind kind_;
    std::string detail_;
};

// A failed file operation, with the run-time's I/O error number (2, 3, 4, 5, 100 or another).
class InOutError : public KindError {
public:
    explicit InOutError(int code);
    int Code() const noexcept { return code_; }
    // The kind of an I/O error number: IoError for a number no other kind has.
    static ErrorKind KindFor(int code);
    // "Datei nicht gefunden", "Ungültiger Dateiname", ..., or "E/A-Fehler n".
    static std::string MessageFor(int code);

private:
    int code_;
};

// Floating-point division by zero: "Gleitkommadivision durch Null".
class ZeroDivideError : public KindError {
public:
    ZeroDivideError();
};

// A pair count the read buffer cannot hold: "Samples per Point of Analysis must not exceed 2000".
class CountTooLargeError : public KindError {
public:
    CountTooLargeError();
};

inline constexpr int IoFileNotFound = 2;
inline constexpr int IoPathNotFound = 3;
inline constexpr int IoTooManyOpenFiles = 4;
inline constexpr int IoAccessDenied = 5;
inline constexpr int IoReadPastEnd = 100;

}  // namespace monodar
