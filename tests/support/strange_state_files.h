#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

#include <utility>

namespace quillmarch::testing {

// What can stand where a small state file belongs, left by a hostile local user, a damaged disk or a
// tool's slip, other than a small regular file.
enum class StrangeFile {
    huge,         // a regular file of 300 MB (sparse: it takes no disk)
    linkToAFile,  // a symbolic link to a regular file that holds good content
    linkToItself, // a symbolic link that leads to itself
    linkIntoProc, // a symbolic link to /proc/self/pagemap, which reads on for hundreds of GiB
    namedPipe,    // a FIFO nobody writes to: a blocking read of it waits for ever
    folder,       // a folder
};

// Every kind above with the name its test row carries.
inline constexpr std::pair<const char *, StrangeFile> kStrangeFiles[] = {
    {"huge", StrangeFile::huge},
    {"link to a good file", StrangeFile::linkToAFile},
    {"link to itself", StrangeFile::linkToItself},
    {"link into /proc", StrangeFile::linkIntoProc},
    {"named pipe", StrangeFile::namedPipe},
    {"folder", StrangeFile::folder},
};

// Puts that kind at `path`, whose folder must exist; false when it could not be made. A link to a file
// leads to linkTarget(path), written with `goodContent`, so that a reader that followed it would find
// something it could use.
bool makeStrangeFile(StrangeFile kind, const QString &path, const QByteArray &goodContent = {});
QString linkTarget(const QString &path);

// What stands at the path, never following a link: "link to <target>", "folder", "named pipe", "file of
// <n> bytes", "nothing" or "something else".
QString shapeOf(const QString &path);

} // namespace quillmarch::testing

Q_DECLARE_METATYPE(quillmarch::testing::StrangeFile)
