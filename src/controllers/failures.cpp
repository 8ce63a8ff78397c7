/*
 * Both helpers rethrow the stored exception to sort it by type, so the pointer they get must not
 * be null.
 */
#include "controllers/failures.h"

#include "platform/errors.h"

namespace quillmarch {

QString errorTextOf(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

bool isRejectedSession(const std::exception_ptr &failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const HttpRequestError &error) {
        // An error without a status equals neither number, so it does not count as a refusal.
        return error.statusCode() == 401 || error.statusCode() == 403;
    } catch (...) {
        return false;
    }
}

} // namespace quillmarch
