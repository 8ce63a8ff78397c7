/*
 * Judges a sign-in's age, checking that a start exists before dereferencing it.
 */
#include "controllers/pending_browser_sign_in.h"

namespace quillmarch {

bool PendingBrowserSignIn::isPending(Instant now) const {
    return m_startedAt && now >= *m_startedAt && now - *m_startedAt <= kLifetime;
}

} // namespace quillmarch
