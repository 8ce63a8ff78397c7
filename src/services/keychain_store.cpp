#include "services/keychain_store.h"

#include <qt6keychain/keychain.h>

#include <QCoroSignal>
#include <QObject>
#include <QTimer>

#include <memory>
#include <utility>

namespace quillmarch {

KeychainError::KeychainError(const QString &message)
    : Error(QStringLiteral("Keychain error: ") + message) {}

KeychainStore::~KeychainStore() = default;

namespace {

struct JobOutcome {
    bool timedOut = false;
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QString textData;
};

// Settles exactly once, on the job's end or on the time-out, whichever comes first, and copies what the
// job reported while the job still exists (a finished job deletes itself). Waiting on this rather than on
// the job itself keeps a late answer from reaching a caller that has already moved on.
class JobWatch : public QObject {
    Q_OBJECT

public:
    JobWatch(QKeychain::Job *job, std::chrono::milliseconds timeout) {
        connect(
            job, &QKeychain::Job::finished, this,
            [this](QKeychain::Job *finished) {
                JobOutcome outcome;
                outcome.error = finished->error();
                outcome.errorString = finished->errorString();
                if (auto *reader = qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                    outcome.textData = reader->textData();
                settle(std::move(outcome));
            },
            Qt::DirectConnection);
        m_timer.setSingleShot(true);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            JobOutcome outcome;
            outcome.timedOut = true;
            settle(std::move(outcome));
        });
        m_timer.start(timeout);
    }

    const JobOutcome &outcome() const { return m_outcome; }

Q_SIGNALS:
    void settled();

private:
    void settle(JobOutcome outcome) {
        if (m_settled)
            return;
        m_settled = true;
        m_timer.stop();
        m_outcome = std::move(outcome);
        Q_EMIT settled();
    }

    QTimer m_timer;
    bool m_settled = false;
    JobOutcome m_outcome;
};

// Starts the job and waits for its end or the time-out. The job deletes itself once it has finished,
// also when that comes after the time-out.
QCoro::Task<JobOutcome> runJob(QKeychain::Job *job, std::chrono::milliseconds timeout) {
    job->setAutoDelete(true);
    // Never QtKeychain's plain-text store: a session token must not land in a settings file.
    job->setInsecureFallback(false);
    const auto watch = std::make_unique<JobWatch>(job, timeout);
    // Started from the event loop, so the job cannot finish before the wait below is in place.
    QTimer::singleShot(0, job, [job] { job->start(); });
    co_await qCoro(watch.get(), &JobWatch::settled);
    co_return watch->outcome();
}

QString codeName(QKeychain::Error error) {
    switch (error) {
    case QKeychain::NoError:
        return QStringLiteral("no error");
    case QKeychain::EntryNotFound:
        return QStringLiteral("entry not found");
    case QKeychain::CouldNotDeleteEntry:
        return QStringLiteral("could not delete entry");
    case QKeychain::AccessDeniedByUser:
        return QStringLiteral("access denied by user");
    case QKeychain::AccessDenied:
        return QStringLiteral("access denied");
    case QKeychain::NoBackendAvailable:
        return QStringLiteral("no backend available");
    case QKeychain::NotImplemented:
        return QStringLiteral("not implemented");
    case QKeychain::OtherError:
        break;
    }
    return QStringLiteral("other error");
}

QString describe(const JobOutcome &outcome, std::chrono::milliseconds timeout) {
    if (outcome.timedOut)
        return QStringLiteral("no answer within %1 seconds").arg(timeout.count() / 1000.0);
    if (outcome.errorString.isEmpty())
        return codeName(outcome.error);
    return QStringLiteral("%1 (%2)").arg(outcome.errorString, codeName(outcome.error));
}

} // namespace

QString QtKeychainStore::serviceName() {
    return QStringLiteral("com.quillmarch.recorder");
}

QtKeychainStore::QtKeychainStore(std::chrono::milliseconds timeout)
    : m_timeout(timeout) {}

void QtKeychainStore::checkAnswering() const {
    if (m_stuckJob)
        throw KeychainError(QStringLiteral("the secret store has not answered an earlier request"));
}

void QtKeychainStore::markStuck(QKeychain::Job *job) {
    m_stuckJob = job;
}

QCoro::Task<std::optional<QString>> QtKeychainStore::read(QString key) {
    checkAnswering();
    auto *job = new QKeychain::ReadPasswordJob(serviceName());
    job->setKey(key);
    const JobOutcome outcome = co_await runJob(job, m_timeout);
    if (outcome.timedOut)
        markStuck(job);
    if (!outcome.timedOut && outcome.error == QKeychain::NoError)
        co_return outcome.textData;
    if (!outcome.timedOut && outcome.error == QKeychain::EntryNotFound)
        co_return std::nullopt;
    throw KeychainError(QStringLiteral("reading %1 failed: %2").arg(key, describe(outcome, m_timeout)));
}

QCoro::Task<void> QtKeychainStore::write(QString key, QString value) {
    checkAnswering();
    auto *job = new QKeychain::WritePasswordJob(serviceName());
    job->setKey(key);
    job->setTextData(value);
    const JobOutcome outcome = co_await runJob(job, m_timeout);
    if (outcome.timedOut)
        markStuck(job);
    if (!outcome.timedOut && outcome.error == QKeychain::NoError)
        co_return;
    throw KeychainError(QStringLiteral("writing %1 failed: %2").arg(key, describe(outcome, m_timeout)));
}

QCoro::Task<void> QtKeychainStore::deleteAll() {
    // QtKeychain deletes one key at a time; every key is tried, and the first failure is reported.
    std::optional<KeychainError> firstFailure;
    const QLatin1String keys[] = {SessionKeychainKeys::baseUrl, SessionKeychainKeys::token,
                                  SessionKeychainKeys::userId, SessionKeychainKeys::email};
    for (const QLatin1String keyName : keys) {
        const QString key = keyName;
        if (m_stuckJob) {
            if (!firstFailure)
                firstFailure.emplace(QStringLiteral("the secret store has not answered an earlier request"));
            break;
        }
        auto *job = new QKeychain::DeletePasswordJob(serviceName());
        job->setKey(key);
        const JobOutcome outcome = co_await runJob(job, m_timeout);
        if (outcome.timedOut)
            markStuck(job);
        const bool gone = !outcome.timedOut &&
                          (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound);
        if (!gone && !firstFailure) {
            firstFailure.emplace(
                QStringLiteral("deleting %1 failed: %2").arg(key, describe(outcome, m_timeout)));
        }
    }
    if (firstFailure)
        throw *firstFailure;
}

} // namespace quillmarch

#include "keychain_store.moc"
