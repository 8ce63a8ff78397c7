#pragma once

#include <QCoroTask>
#include <QUrl>

#include <chrono>

namespace quillmarch::linux_host {

// Opens a URL with the desktop's default handler through xdg-open and tells whether that worked, which
// Qt's own opener cannot: it starts xdg-open detached and counts a started process as success, so a
// machine with no browser (xdg-open: "no method available") looked like one that opened it.
//
// xdg-open ends at once when it hands the URL to a desktop or fails; without a desktop environment it may
// run the browser in the foreground and end only when the browser does. So an exit within `settle` is
// its answer, and one still running after that has found something to run the URL with: it is left to
// run (owned by the application, not by the caller) and the URL counts as opened.
//
// Throws a PlatformError "OPEN_URL_FAILED" naming the address without its query (sign-in parameters)
// when nothing could open it. Without xdg-open, Qt's own search ($BROWSER, known browsers) is tried.
QCoro::Task<void> openWithDesktop(QUrl url, std::chrono::milliseconds settle = std::chrono::seconds(3));

} // namespace quillmarch::linux_host
