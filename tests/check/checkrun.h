// The checker run as a tester runs it, for the checker's tests: a process
// of its own, the simulator's and the scripted driver's settings taken from
// the test alone, its reports read back.
#pragma once

#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include "simulator/simulatorenvironment.h"

struct CheckRun
{
    int exitCode = -2; // -1 when a signal ended it, -2 when it did not end
    QString out;
    QString err;
    nlohmann::json json; // discarded when the report is no JSON
    QString junit;
};

// What the checked driver is given: the simulator's card image and fault
// rules, the scripted driver's plan file.  Empty: none.
struct CheckSettings
{
    QString card;
    QString faults;
    QString plan;
};

inline QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// sscard-check with arguments, its JSON report written to json and, when
// junit is not empty, its JUnit report to junit.
inline CheckRun runChecker(const QStringList &arguments, const QString &json, const QString &junit,
                           const CheckSettings &settings = {})
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *variable : {sim::kCardVariable, sim::kFaultsVariable, sim::kTraceVariable})
        environment.remove(variable);
    if (!settings.card.isEmpty())
        environment.insert(sim::kCardVariable, settings.card);
    if (!settings.faults.isEmpty())
        environment.insert(sim::kFaultsVariable, settings.faults);
    if (!settings.plan.isEmpty())
        environment.insert("SSCARD_SCRIPTED_PLAN", settings.plan);
    QStringList reports{"--json", json};
    if (!junit.isEmpty())
        reports << "--junit" << junit;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(SSCARD_CHECK_PROGRAM, reports + arguments);
    CheckRun run;
    if (!process.waitForFinished(100000))
        return run;
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    run.err = QString::fromUtf8(process.readAllStandardError());
    const QByteArray report = readAll(json);
    if (!report.isEmpty())
        run.json = nlohmann::json::parse(report.toStdString(), nullptr, false);
    if (!junit.isEmpty())
        run.junit = QString::fromUtf8(readAll(junit));
    return run;
}
