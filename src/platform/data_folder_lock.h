#pragma once

#include <QString>

#include <chrono>

namespace quillmarch {

// An exclusive lock on one file, held for as long as the object lives (for the recorder, the life of the
// process): two processes on one data folder would both upload the same recordings. The lock is the
// kernel's (flock), so it goes with the process however the process ends, and a file left behind by a
// crash never locks anyone out. It is not handed on to programs this process starts.
class DataFolderLock {
public:
    enum class Result {
        // This process holds the lock.
        acquired,
        // Another process held it for all of the patience given: another copy runs on this folder.
        heldElsewhere,
        // The lock file cannot be used at all (a folder in its place, another user's file, a read-only
        // folder, a link): nothing says another copy runs. problem() tells what is wrong.
        unusable,
    };

    explicit DataFolderLock(QString path);
    ~DataFolderLock();
    DataFolderLock(const DataFolderLock &) = delete;
    DataFolderLock &operator=(const DataFolderLock &) = delete;

    // Takes the lock, trying again for up to `patience` while another process holds it (a restarted
    // recorder waits here for the one that started it to finish). Creates the file and its folder when
    // missing; never follows a symbolic link in the file's place.
    Result acquire(std::chrono::milliseconds patience);
    // After an unusable result: one line naming the path and what is wrong with it.
    QString problem() const { return m_problem; }
    QString path() const { return m_path; }

private:
    QString m_path;
    QString m_problem;
    int m_fd = -1;
};

} // namespace quillmarch
