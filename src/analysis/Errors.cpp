#include "analysis/Errors.h"

namespace monodar {

InOutError::InOutError(int code) : std::runtime_error(MessageFor(code)), code_(code) {}

std::string InOutError::MessageFor(int code) {
    switch (code) {
        case IoFileNotFound:
            return "Datei nicht gefunden";
        case IoPathNotFound:
            return "Ungültiger Dateiname";
        case IoTooManyOpenFiles:
            return "Zu viele geöffnete Dateien";
        case IoAccessDenied:
            return "Dateizugriff verweigert";
        case IoReadPastEnd:
            return "Versuch hinter dem Dateiende zu lesen";
        default:
            return "E/A-Fehler " + std::to_string(code);
    }
}

ZeroDivideError::ZeroDivideError() : std::runtime_error("Gleitkommadivision durch Null") {}

CountTooLargeError::CountTooLargeError()
    : std::runtime_error("Samples per Point of Analysis must not exceed 2000") {}

}  // namespace monodar
