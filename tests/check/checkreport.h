// What the checker's test programs read from a run's reports: a check's
// outcome and fields, the readable report's totals line, the JUnit file
// against the JSON report, and the plans and cards the runs are given.
#pragma once

#include "checkrun.h"

#include <QtTest>

#include <nlohmann/json.hpp>

#include <memory>

struct Card
{
    QTemporaryDir dir;
    QString path;
};

// A persisting copy of the default card, so that any change shows in the file.
inline std::unique_ptr<Card> persistingCard()
{
    auto card = std::make_unique<Card>();
    card->path = card->dir.filePath("card.json");
    nlohmann::json image = nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
    image["persist"] = true;
    QFile file(card->path);
    if (!file.open(QIODevice::WriteOnly))
        return nullptr;
    file.write(QByteArray::fromStdString(image.dump(2)));
    return card;
}

// Runs the checker on a driver with the simulator's variables set as given
// (and any the caller's environment had removed).
inline CheckRun runCheck(const QStringList &arguments, const QString &card = {},
                         const QString &faults = {}, const QString &plan = {})
{
    QTemporaryDir dir;
    return runChecker(arguments, dir.filePath("report.json"), dir.filePath("report.xml"),
                      {card, faults, plan});
}

inline const nlohmann::json *findCheck(const nlohmann::json &report, const std::string &group,
                                       const std::string &name)
{
    for (const nlohmann::json &g : report["groups"])
        if (g["name"] == group)
            for (const nlohmann::json &check : g["checks"])
                if (check["name"] == name)
                    return &check;
    return nullptr;
}

inline QString outcome(const nlohmann::json &report, const QString &groupAndName)
{
    const QStringList parts = groupAndName.split('/');
    const nlohmann::json *check =
        findCheck(report, parts[0].toStdString(), parts.mid(1).join('/').toStdString());
    if (check == nullptr)
        return "missing";
    return QString::fromStdString((*check)["outcome"].get<std::string>() + ": " +
                                  (*check)["reason"].get<std::string>());
}

inline QString lastLine(const QString &text)
{
    return text.trimmed().section('\n', -1);
}

// Each "group/check: words" failed, with those words in its reason.
inline void verifyFailed(const CheckRun &run, const QStringList &failing)
{
    for (const QString &expected : failing) {
        const QString check = expected.section(": ", 0, 0);
        const QString found = outcome(run.json, check);
        QVERIFY2(found.startsWith("fail: ") && found.contains(expected.section(": ", 1)),
                 qPrintable(check + " -> " + found));
    }
}

// The readable report ends with the counts the JSON report holds.
inline void verifyTotalsLine(const CheckRun &run)
{
    QCOMPARE(lastLine(run.out), QString("%1 passed, %2 failed, %3 skipped")
                                    .arg(run.json["passed"].get<int>())
                                    .arg(run.json["failed"].get<int>())
                                    .arg(run.json["skipped"].get<int>()));
}

// The JUnit file against the JSON report: one testcase per check, a
// failure (with the reason as its message) for each failed one.
inline void compareJUnit(const CheckRun &run)
{
    QXmlStreamReader xml(run.junit);
    int testcases = 0;
    QStringList failures;
    QString group;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("testcase")) {
            ++testcases;
            group = xml.attributes().value("classname").toString() + "/" +
                    xml.attributes().value("name").toString();
        } else if (xml.name() == QLatin1String("failure")) {
            failures << group + ": " + xml.attributes().value("message").toString();
        }
    }
    QVERIFY2(!xml.hasError(), qPrintable(xml.errorString()));
    QStringList expected;
    int checks = 0;
    for (const nlohmann::json &g : run.json["groups"])
        for (const nlohmann::json &check : g["checks"]) {
            ++checks;
            if (check["outcome"] == "fail")
                expected << QString::fromStdString(g["name"].get<std::string>() + "/" +
                                                   check["name"].get<std::string>() + ": " +
                                                   check["reason"].get<std::string>())
                                .replace(QChar(0xFFFE), QChar(0xFFFD))
                                .replace(QChar(0xFFFF), QChar(0xFFFD));
        }
    QCOMPARE(testcases, checks);
    QCOMPARE(failures, expected);
}

// What a failed run has to say, short enough for a test message.
inline QByteArray notPassed(const CheckRun &run)
{
    QStringList lines;
    for (const QString &line : run.out.split('\n'))
        if (line.startsWith("  FAIL") || line.startsWith("  SKIP"))
            lines << line;
    return (lines.join('\n') + '\n' + run.err).toUtf8();
}

inline const QStringList kGroups = {"symbols", "answers", "reader", "direct",
                                    "chains",  "changes", "timing", "removal"};
// The groups that need the tester's leave, skipped in a plain run.
inline const QStringList kByLeave = {"changes", "removal"};

inline QString writePlan(QTemporaryDir &dir, const nlohmann::json &plan)
{
    QFile file(dir.filePath("plan.json"));
    if (!file.open(QIODevice::WriteOnly))
        return {};
    file.write(plan.dump().c_str());
    return file.fileName();
}

// "group/name" of every testcase of the JUnit file, in order.
inline QStringList testcaseNames(const QString &junit)
{
    QXmlStreamReader xml(junit);
    QStringList names;
    while (!xml.atEnd())
        if (xml.readNext() == QXmlStreamReader::StartElement &&
            xml.name() == QLatin1String("testcase"))
            names << xml.attributes().value("classname").toString() + "/" +
                         xml.attributes().value("name").toString();
    return names;
}

inline QString field(const nlohmann::json &report, const QString &groupAndName, const char *key)
{
    const QStringList parts = groupAndName.split('/');
    const nlohmann::json *check =
        findCheck(report, parts[0].toStdString(), parts.mid(1).join('/').toStdString());
    if (check == nullptr || !check->contains(key))
        return "missing";
    const nlohmann::json &value = (*check)[key];
    return QString::fromStdString(value.is_string() ? value.get<std::string>() : value.dump());
}
