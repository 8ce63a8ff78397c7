#pragma once

#include <QString>

namespace quillmarch {

// The signed-in session. All four fields are required; a set with any missing is no session at all.
struct AuthSession {
    QString baseUrl;
    QString token;
    QString userId;
    QString email;

    friend bool operator==(const AuthSession &, const AuthSession &) = default;
};

} // namespace quillmarch
