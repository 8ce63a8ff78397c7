#pragma once

#include "platform/instant.h"

#include <chrono>
#include <optional>

namespace quillmarch {

// The browser sign-in that this running app started and that has not ended yet. Any program, and any web
// page through the browser, can open a sign-in link of our scheme at any moment; a session is taken from
// one only while the user is signing in from this app, so that nothing can slip another account's token
// in unasked. Kept in memory only: a copy of the app started by a sign-in link has none.
class PendingBrowserSignIn {
public:
    // How long after it began a sign-in is still waited for.
    static constexpr std::chrono::minutes kLifetime{15};

    // A sign-in began at `now`; it replaces one begun earlier.
    void begin(Instant now) { m_startedAt = now; }
    // Whether a sign-in began at most kLifetime before `now` and has not ended. A wall clock set back
    // since it began counts as expired rather than stretching the wait.
    bool isPending(Instant now) const;
    // The sign-in is over: its callback was taken, the user cancelled, or the browser could not be opened.
    // A sign-in hands over one session at most.
    void end() { m_startedAt.reset(); }

private:
    std::optional<Instant> m_startedAt;
};

} // namespace quillmarch
