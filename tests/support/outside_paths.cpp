/*
 * Creates files outside a recording's folder, makes paths that lead to them by different routes,
 * and records what a folder holds so that a test can compare it before and after. The constructor
 * writes the files first, since the paths and links from pathOf() point at them. pathOf() changes
 * the disk for the link kinds, while snapshot() only reads. A step that fails on disk ends the
 * process through qFatal, so callers get no error to check.
 */
#include "support/outside_paths.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

namespace quillmarch::testing {

namespace {

void writeFile(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("Cannot write %s", qPrintable(path));
}

// QFile::link() does not replace an existing entry, so asking for the same kind of link twice in
// one recording folder ends the test run.
void link(const QString &target, const QString &linkPath) {
    if (!QFile::link(target, linkPath))
        qFatal("Cannot link %s to %s", qPrintable(linkPath), qPrintable(target));
}

} // namespace

OutsideFiles::OutsideFiles(const QString &root)
    : m_folder(QDir(root).filePath(QStringLiteral("outside"))) {
    writeFile(reportPath(), QByteArray("a document that is none of the recorder's business"));
    writeFile(QDir(m_folder).filePath(QStringLiteral("folder/notes.txt")), QByteArray("notes"));
}

QString OutsideFiles::reportPath() const {
    return QDir(m_folder).filePath(QStringLiteral("report.odt"));
}

QString OutsideFiles::pathOf(OutsideKind kind, const QString &recordingFolder, const QString &ownFile) const {
    switch (kind) {
    case OutsideKind::absolute:
        return reportPath();
    case OutsideKind::dotDot: {
        // As many ".." as the folder has parts takes the path back to "/", whatever the folder is.
        const int depth = int(QDir::cleanPath(recordingFolder).count(QLatin1Char('/')));
        // For "/tmp/a/rec" the depth is 3, giving "/tmp/a/rec/../../.." and then the report's
        // path, which brings its own leading slash. The result is left uncleaned so that the ".."
        // parts stay in it.
        QString path = recordingFolder;
        for (int i = 0; i < depth; ++i)
            path += QStringLiteral("/..");
        return path + reportPath();
    }
    case OutsideKind::linkInside: {
        const QString linkPath = QDir(recordingFolder).filePath(QStringLiteral("linked.m4a"));
        link(reportPath(), linkPath);
        return linkPath;
    }
    case OutsideKind::linkToOwnFile: {
        const QString linkPath = QDir(recordingFolder).filePath(QStringLiteral("own-link.m4a"));
        link(ownFile, linkPath);
        return linkPath;
    }
    // Here the last part of the returned path is a regular file and only a folder in the middle is
    // a link, so looking at the last part alone does not reveal it.
    case OutsideKind::linkToFolder: {
        const QString linkPath = QDir(recordingFolder).filePath(QStringLiteral("elsewhere"));
        link(QDir(m_folder).filePath(QStringLiteral("folder")), linkPath);
        return linkPath + QStringLiteral("/notes.txt");
    }
    case OutsideKind::folderIsLink: {
        const QString moved = QDir(m_folder).filePath(QStringLiteral("moved"));
        // The move comes first because it frees the name that the link then takes. Afterwards
        // `ownFile` reads as before but resolves into the "moved" folder.
        if (!QDir().rename(recordingFolder, moved))
            qFatal("Cannot move %s", qPrintable(recordingFolder));
        link(moved, recordingFolder);
        return ownFile;
    }
    }
    return {};
}

QMap<QString, QByteArray> OutsideFiles::snapshot(const QString &folder) {
    QMap<QString, QByteArray> entries;
    const QDir base(folder);
    QDirIterator it(folder, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        const QString name = base.relativeFilePath(path);
        // Links are tested first because isDir() follows them: a link to a folder would otherwise
        // be listed as "folder", and one with no target would fail to open below.
        if (info.isSymLink()) {
            entries.insert(name, "link -> " + QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            entries.insert(name, "folder");
        } else {
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                qFatal("Cannot read %s", qPrintable(path));
            entries.insert(name, file.readAll());
        }
    }
    return entries;
}

} // namespace quillmarch::testing
