#pragma once

#include <QByteArray>
#include <QMap>
#include <QMetaType>
#include <QString>

#include <utility>

namespace quillmarch::testing {

// Each way a path stored in a row can lead out of its recording's folder.
enum class OutsideKind {
    absolute,      // an absolute path elsewhere
    dotDot,        // the recording's folder followed by enough ".." to climb out of it
    linkInside,    // a link in the folder to a file elsewhere
    linkToOwnFile, // a link in the folder to one of the recording's own files
    linkToFolder,  // a link in the folder to a folder elsewhere, and a path through it
    folderIsLink,  // the recording's folder itself a link to a folder elsewhere (its files moved there)
};

// Every kind above with the name its test row carries.
inline constexpr std::pair<const char *, OutsideKind> kOutsideKinds[] = {
    {"absolute", OutsideKind::absolute},
    {"dot-dot", OutsideKind::dotDot},
    {"link to a file elsewhere", OutsideKind::linkInside},
    {"link to its own file", OutsideKind::linkToOwnFile},
    {"through a link to a folder", OutsideKind::linkToFolder},
    {"folder is a link", OutsideKind::folderIsLink},
};

// Files a hostile row points at: "<root>/outside/report.odt" and "<root>/outside/folder/notes.txt",
// next to (not inside) the application's data, with links made on demand inside a recording's folder.
class OutsideFiles {
public:
    // `root` is a folder outside the application support directory (a test's data home).
    explicit OutsideFiles(const QString &root);

    QString folder() const { return m_folder; }
    QString reportPath() const;

    // A path of this kind for a row of a recording whose files are in `recordingFolder`, making the link
    // it needs there. `ownFile` is the recording file a linkToOwnFile link leads to, and the path returned
    // for folderIsLink (its stored path stays; the folder it names becomes a link).
    QString pathOf(OutsideKind kind, const QString &recordingFolder, const QString &ownFile) const;

    // Every entry under `folder` by its relative name: a file's bytes, "link -> target" for a link
    // (never followed), "folder" for a folder.
    static QMap<QString, QByteArray> snapshot(const QString &folder);
    QMap<QString, QByteArray> snapshot() const { return snapshot(m_folder); }

private:
    QString m_folder;
};

} // namespace quillmarch::testing

Q_DECLARE_METATYPE(quillmarch::testing::OutsideKind)
