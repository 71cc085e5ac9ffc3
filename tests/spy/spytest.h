// What the spy's tests share: a program run to its end, files of a test's
// own, and the spy in this process in front of the scripted driver.
#pragma once

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "spyenvironment.h"

namespace spytest {

struct Run
{
    int exitCode = -1; // -1 when the program did not exit by itself
    QString out;
    QString err;
    qint64 milliseconds = 0;
};

// Runs command, the program first, to its end (90 s at the most).
inline Run run(const QStringList &command, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    QElapsedTimer timer;
    timer.start();
    process.start(command.front(), command.mid(1));
    process.waitForFinished(90000);
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
            QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError()), timer.elapsed()};
}

inline Run run(const QString &program, const QStringList &arguments,
               const QProcessEnvironment &environment)
{
    return run(QStringList{program} + arguments, environment);
}

inline QString readAll(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return QString::fromUtf8(file.readAll());
}

// A test's temporary folder; each new file has a name no other test case
// of the run has used.
class TestFiles
{
public:
    bool isValid() const { return dir_.isValid(); }
    QString path(const QString &name) const { return dir_.filePath(name); }

    QString newFile(const QString &name)
    {
        return dir_.filePath(QString("%1-%2").arg(++count_).arg(name));
    }

    // A new file holding the scripted driver's plan.
    QString planFile(const nlohmann::json &plan)
    {
        const QString file = newFile("plan.json");
        std::ofstream(file.toStdString()) << plan.dump();
        return file;
    }

private:
    QTemporaryDir dir_;
    int count_ = 0;
};

// The spy linked into this process forwards to the scripted driver at
// driver, writes its record as JSON lines to log, and the driver follows the
// plan in the file plan, empty until a test writes one.
inline void spyInThisProcess(const char *driver, const std::string &log, const std::string &plan)
{
    std::ofstream(plan) << nlohmann::json::object().dump();
    qputenv(sscard::spy::kTargetVariable, driver);
    qputenv(sscard::spy::kLogVariable, QByteArray::fromStdString(log));
    qputenv(sscard::spy::kFormatVariable, "jsonl");
    qputenv("SSCARD_SCRIPTED_PLAN", QByteArray::fromStdString(plan));
}

} // namespace spytest
