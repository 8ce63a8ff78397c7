#pragma once

// What the benchmarks read about a process's use of the machine: CPU time from getrusage and /proc, memory
// from /proc/<process>/status.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

#include <sys/resource.h>
#include <unistd.h>

#include <map>
#include <optional>

namespace quillmarch::bench {

// User plus system time in seconds of this process (RUSAGE_SELF) or of its children that have ended and
// been waited for (RUSAGE_CHILDREN).
inline double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User plus system time of a running process, from /proc.
inline std::optional<double> processCpuSeconds(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses and may hold spaces.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return std::nullopt;
    return double(fields.at(11).toLongLong() + fields.at(12).toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// A field of /proc/<process>/status in KiB ("VmHWM", "VmRSS"; process "self" for this one), or -1 when it
// cannot be read.
inline qint64 statusKib(const QString &process, const char *field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(process));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Context switches (voluntary and not) of each thread of a process so far, by thread id: how often it
// wakes the machine. Empty when the process is gone.
inline std::map<qint64, qint64> threadContextSwitches(qint64 pid) {
    std::map<qint64, qint64> switches;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile status(tasks.filePath(task + QStringLiteral("/status")));
        if (!status.open(QIODevice::ReadOnly))
            continue; // ended meanwhile
        qint64 total = 0;
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("voluntary_ctxt_switches:") || line.startsWith("nonvoluntary_ctxt_switches:"))
                total += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
        switches[task.toLongLong()] = total;
    }
    return switches;
}

// The context switches between two readings: each thread's growth, a thread started meanwhile from zero.
// A thread that ended meanwhile is missing from the later reading, and so are its switches in between.
inline qint64 contextSwitchesBetween(const std::map<qint64, qint64> &before,
                                     const std::map<qint64, qint64> &after) {
    qint64 total = 0;
    for (const auto &[thread, count] : after) {
        const auto earlier = before.find(thread);
        total += count - (earlier == before.end() ? 0 : earlier->second);
    }
    return total;
}

} // namespace quillmarch::bench
