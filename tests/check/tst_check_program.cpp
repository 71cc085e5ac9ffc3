// sscard-check as a whole, as a tester runs it: its exit status, its report
// lines, and its JSON and JUnit files read back, on the simulator and on a
// driver with a fault in every group; the cardholder's data in the reports,
// characters XML cannot hold, a report that cannot be written, and the
// command line.
#include "checkreport.h"
#include "drivercontract.h"

#include <QtTest>

#include <nlohmann/json.hpp>

// Each test starts the checker as a separate process and judges it by what it leaves behind. The
// helpers that run it and read its reports are shared; this class supplies the libraries, fault
// plans and expected results.
class CheckProgramTest : public QObject
{
    Q_OBJECT

private slots:
    // Every group passes on the default card, within the time a CI job
    // waits, and the card is left as it was.
    void simulatorPasses()
    {
        const auto card = persistingCard();
        QVERIFY(card);
        // The card's bytes are taken before the run so that they can be compared with the file
        // afterwards; reading them later would hide a change.
        const QByteArray before = readAll(card->path);
        const CheckRun run = runCheck({"--library", SSCARD_SIMULATOR}, card->path);
        QVERIFY2(run.exitCode == 0, notPassed(run).constData());
        // A discarded value means the report was not valid JSON. This has to be settled before its
        // members are looked up below.
        QVERIFY(!run.json.is_discarded());
        QCOMPARE(run.json["failed"].get<int>(), 0);
        QCOMPARE(run.json["checker"].get<std::string>(),
                 std::string("sscard-check " SSCARD_CHECK_VERSION));
        QCOMPARE(run.json["library"].get<std::string>(), std::string(SSCARD_SIMULATOR));
        QStringList groups;
        for (const nlohmann::json &group : run.json["groups"]) {
            const QString name = QString::fromStdString(group["name"].get<std::string>());
            groups << name;
            int passed = 0;
            for (const nlohmann::json &check : group["checks"]) {
                // A check counts as passed if it passed, if it is the memory growth check, which
                // is judged on its own further down, or if it was skipped for one of the three
                // reasons listed. A skip for another reason leaves the count short of the group's
                // size and fails the test.
                passed += check["outcome"] == "pass" || check["name"] == "memory growth" ||
                                  check["reason"] == "no check called it in this run" ||
                                  check["reason"] == "not run: needs --duration" ||
                                  check["reason"] == "not run: needs --threads"
                              ? 1
                              : 0;
                // The groups in kByLeave do not run in a plain run, so each of their checks must
                // be reported as skipped and not be missing or passed.
                if (kByLeave.contains(name))
                    QCOMPARE(QString::fromStdString(check["outcome"].get<std::string>()),
                             QString("skip"));
            }
            if (!kByLeave.contains(name))
                QVERIFY2(passed == int(group["checks"].size()), qPrintable(name));
        }
        // The comparison covers the order as well as the names, so a new group has to be entered
        // in kGroups at the place where the report lists it.
        QCOMPARE(groups, kGroups);
        QCOMPARE(readAll(card->path), before);
        QCOMPARE(run.json["cardholderData"].get<std::string>(), std::string("masked"));

        // The refusals the card must make, and what every answer promises.
        for (const char *check :
             {"symbols/exports", "direct/refuses card type -1", "direct/refuses a 64 KiB text",
              "chains/read card refuses a changed field", "answers/iReadCardBas",
              "answers/ICC_Reader_PowerOn"})
            QVERIFY2(outcome(run.json, check).startsWith("pass"), check);
#ifdef __SANITIZE_ADDRESS__
        // A build with the address sanitizer has to skip this check, while other builds must pass
        // it. The loop above lets both outcomes through, so the exact one is demanded here.
        QVERIFY(outcome(run.json, "timing/memory growth").startsWith("skip"));
#else
        QVERIFY(outcome(run.json, "timing/memory growth").startsWith("pass"));
#endif
        // The totals at the end of the text are built from the JSON counts, so the two reports
        // cannot disagree unnoticed.
        QCOMPARE(lastLine(run.out), QString("%1 passed, 0 failed, %2 skipped")
                                        .arg(run.json["passed"].get<int>())
                                        .arg(run.json["skipped"].get<int>()));
        // The group's name must stand alone on its line with a PASS line directly below, so the
        // first check listed in the group has to be one that passed.
        for (const QString &group : kGroups)
            QVERIFY2(run.out.contains("\n" + group + "\n  PASS  ") || kByLeave.contains(group),
                     qPrintable(group));
        compareJUnit(run);
    }

    // A driver with one fault planted per function: each fault is named by
    // the check that meets it, and none stops the run.
    void faultyLibrary()
    {
        QTemporaryDir dir;
        QFile plan(dir.filePath("plan.json"));
        QVERIFY(plan.open(QIODevice::WriteOnly));
        // The plan maps a function's name to the way it misbehaves. Functions it does not name are
        // left without a planted fault, so a failure can be traced back to its entry here.
        plan.write(nlohmann::json{
            {"iReadCardBas", {{"answer", "a|b|31570864X|320200D156|"}}},
            {"ICC_Reader_PowerOn", {{"answerHex", "3B6900001100000000A0000000"}}},
            {"ICC_Reader_Application", {{"answerHex", "9000AB"}, {"status", 2}}},
            {"ICC_Reader_Open", {{"answer", "AUTO"}, {"invalidUtf8", true}}},
            {"ICC_Reader_Libinfo", {{"answer", "info"}, {"overrun", 1}}},
            {"ICC_Reader_GetDevID", {{"unterminated", true}}},
            {"ICC_Reader_Version", {{"crash", true}}},
            {"iReadCardBas_HSM_Step1tostep2", {{"hang", true}}},
            {"iReadCard_HSM_Step1", {{"exit", 3}}},
            {"iReadDebitRecord", {{"status", -7}, {"answer", ""}}},
        }
                       .dump()
                       .c_str());
        // Closing writes out what QFile still buffers. The checker is another process and could
        // otherwise read an empty or cut plan.
        plan.close();

        // The time limit of 2 s keeps the planted hang short and appears in the expected text,
        // "did not return within 2 s"; change both together. This library also lacks iDoDebit,
        // which gives the missing symbol.
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED_WITHOUT_DEBIT, "--timeout", "2"}, {}, {},
                     plan.fileName());
        QCOMPARE(run.exitCode, 1);
        // The texts follow from the plan. For ICC_Reader_Application the status claims 2 bytes
        // while 9000AB holds 3, hence "length 2, but 3 bytes written"; the overrun of 1 gives the
        // 1 byte past the buffer.
        const QStringList failing = {
            QString("symbols/exports: 1 of %1 functions missing: iDoDebit")
                .arg(sscard::contract::kFunctionCount),
            "answers/ICC_Reader_Libinfo: wrote 1 bytes past the 256-byte buffer",
            "answers/ICC_Reader_GetDevID: no terminating zero within the 256-byte buffer",
            "reader/version: crashed with SIGSEGV",
            "chains/basic information: iReadCardBas_HSM_Step1tostep2 did not return within 2 s",
            "chains/read card: the process ended with exit status 3 in iReadCard_HSM_Step1",
            "answers/ICC_Reader_Open: invalid UTF-8",
            "answers/iReadDebitRecord: failure with an empty message",
            "answers/ICC_Reader_Application: length 2, but 3 bytes written",
        };
        // A failed QVERIFY inside a helper returns from the helper only. The test must ask
        // afterwards whether it has failed, or it would go on with a report already known to be
        // wrong.
        verifyFailed(run, failing);
        if (QTest::currentTestFailed())
            return;
        // The run went on past every fault, to the last group.
        QStringList groups;
        for (const nlohmann::json &group : run.json["groups"])
            groups << QString::fromStdString(group["name"].get<std::string>());
        QCOMPARE(groups, kGroups);
        // The answer to ICC_Reader_Open carries invalid UTF-8 and ICC_Reader_PowerOn has a planted
        // answer too, yet the reader checks that call them must pass.
        QVERIFY(outcome(run.json, "reader/open AUTO").startsWith("pass"));
        QVERIFY(outcome(run.json, "reader/power on").startsWith("pass"));
        // A fault the answers group owns is one failure; the checks that
        // met it go on with the answer and say so.
        for (const char *check :
             {"reader/library information", "reader/device identifier", "reader/APDU SELECT 3F00"})
            QVERIFY2(outcome(run.json, check).startsWith("pass") &&
                         outcome(run.json, check).contains("see answers/ICC_Reader_"),
                     qPrintable(outcome(run.json, check)));
        // A function that crashed is not called again.
        QVERIFY2(outcome(run.json, "answers/reader version twice")
                     .startsWith("skip: needs ICC_Reader_Version, which ended the check's process "
                                 "(crash): see reader/version"),
                 qPrintable(outcome(run.json, "answers/reader version twice")));
        // The kind tells a program reading the JSON what sort of fault it was without parsing the
        // message: crash, time limit and exit are three separate ways for a call not to return.
        QCOMPARE(field(run.json, "reader/version", "kind"), QString("crash"));
        QCOMPARE(field(run.json, "answers/ICC_Reader_Libinfo", "kind"), QString("overrun"));
        QCOMPARE(field(run.json, "answers/ICC_Reader_Libinfo", "overrunBytes"), QString("1"));
        QCOMPARE(field(run.json, "answers/ICC_Reader_Libinfo", "size"), QString("256"));
        QCOMPARE(field(run.json, "chains/basic information", "kind"), QString("time limit"));
        QCOMPARE(field(run.json, "chains/read card", "kind"), QString("exit"));
        QCOMPARE(field(run.json, "symbols/exports", "kind"), QString("missing symbol"));
        // This helper can fail the test as well, so the same question follows before the JUnit
        // file is compared.
        verifyTotalsLine(run);
        if (QTest::currentTestFailed())
            return;
        compareJUnit(run);
    }

    // The cardholder's data stays out of every report unless the tester
    // asks for it: masked to its shape, in text and in hexadecimal.
    void cardholderData()
    {
        QTemporaryDir dir;
        QFile faults(dir.filePath("faults.json"));
        QVERIFY(faults.open(QIODevice::WriteOnly));
        // A second basic information that differs: the failure quotes both.
        faults.write(R"([{"function": "iReadCardBas", "after": 1, "count": 1, "status": 0,
                         "message": "changed"}])");
        // The file is closed before the checker starts, so the fault is complete on disk when it
        // is read.
        faults.close();
        const nlohmann::json card =
            nlohmann::json::parse(readAll(SSCARD_DEFAULT_CARD).toStdString());
        // The values are looked up in the default card's file and not written out here, so the
        // search below follows the card if its data is edited.
        QStringList personal;
        for (const auto &[file, item] : {std::pair{"SSSEEF06", "08"}, std::pair{"SSSEEF06", "09"},
                                         std::pair{"SSSEEF05", "07"}, std::pair{"SSSEEF05", "01"}})
            personal << QString::fromStdString(card["files"][file][item]["value"]);
        // The text, the JUnit file and the JSON are searched as one. dump() leaves characters
        // outside ASCII as UTF-8, so a value can be found there by its plain bytes.
        const auto reports = [](const CheckRun &run) {
            return run.out.toUtf8() + run.junit.toUtf8() +
                   QByteArray::fromStdString(run.json.dump());
        };
        // Exit status 1 matters here: it shows that the planted change led to a failure, without
        // which no message would quote the cardholder's data and the search would prove little.
        const CheckRun masked = runCheck({"--library", SSCARD_SIMULATOR}, {}, faults.fileName());
        QCOMPARE(masked.exitCode, 1);
        const QByteArray hidden = reports(masked);
        for (const QString &value : personal) {
            const QByteArray text = value.toUtf8();
            // Hexadecimal is searched in both cases because contains() tells them apart: a value
            // ending in "J" ends in 4a in one form and 4A in the other.
            for (const QByteArray &form : {text, text.toHex(), text.toHex().toUpper()})
                QVERIFY2(!hidden.contains(form), form.constData());
        }
        QVERIFY(!masked.out.contains("shown"));
        const CheckRun shown = runCheck({"--library", SSCARD_SIMULATOR, "--show-cardholder-data"},
                                        {}, faults.fileName());
        QVERIFY(shown.out.contains("The cardholder's data is shown"));
        QCOMPARE(shown.json["cardholderData"].get<std::string>(), std::string("shown"));
        // This is the counterpart of the search above: with the data shown, each value must turn
        // up in the same three reports. It proves that the values reach them and that the masked
        // run was clean because of the masking.
        const QByteArray clear = reports(shown);
        for (const QString &value : personal)
            QVERIFY2(clear.contains(value.toUtf8()), qPrintable(value));
    }

    // U+FFFE and U+FFFF in a driver's message, and control characters, are
    // no XML 1.0 characters: the JUnit file stays well-formed.
    void xmlCharacters()
    {
        QTemporaryDir dir;
        // The message is given in hexadecimal because it holds EFBFBE and EFBFBF, the UTF-8 forms
        // of U+FFFE and U+FFFF, with the control character 01 between them.
        const QString plan = writePlan(
            dir, {{"iReadCardBas", {{"status", -3}, {"answerHex", "E9949945EFBFBE01EFBFBF"}}}});
        const CheckRun run =
            runCheck({"--library", SSCARD_SCRIPTED, "--only", "direct"}, {}, {}, plan);
        QCOMPARE(run.exitCode, 1);
        // The file is searched for the two characters themselves, and the comparison after it
        // reads the whole file back, which also covers the control character.
        QVERIFY(!run.junit.contains("\xEF\xBF\xBE") && !run.junit.contains("\xEF\xBF\xBF"));
        compareJUnit(run);
    }

    // A report path that cannot be written is told before any check runs.
    void unwritableReport()
    {
        QElapsedTimer timer;
        timer.start();
        QProcess process;
        process.start(SSCARD_CHECK_PROGRAM,
                      {"--library", SSCARD_SIMULATOR, "--json", "/nonexistent/report.json"});
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), 74);
        // Empty standard output shows that the path was tried before the first check: a run that
        // had begun would have printed its group and result lines.
        QVERIFY(process.readAllStandardOutput().isEmpty());
        QVERIFY(process.readAllStandardError().contains("cannot write /nonexistent/report.json"));
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: sscard-check [OPTION]...";
        // The expected text includes the newline, so nothing may follow the version on its line.
        QTest::newRow("version") << QStringList{"--version"} << 0
                                 << "sscard-check " SSCARD_CHECK_VERSION "\n";
        QTest::newRow("card type 5")
            << QStringList{"--card-type", "5"} << 64 << "--card-type takes 1, 2, 3 or 4";
        // One good name does not save the list: reader exists, but nosuch makes the whole command
        // line fail.
        QTest::newRow("unknown group")
            << QStringList{"--only", "reader,nosuch"} << 64 << "no group 'nosuch'";
        QTest::newRow("unknown option") << QStringList{"--fast"} << 64 << "unknown option '--fast'";
        QTest::newRow("unknown short option") << QStringList{"-x"} << 64 << "unknown option '-x'";
        QTest::newRow("no value") << QStringList{"--library"} << 64
                                  << "option '--library' needs a value";
        QTest::newRow("timeout 0") << QStringList{"--timeout", "0"} << 64 << "--timeout takes";
        // 0.0004 s is more than zero but less than the smallest value taken, 0.001 s, and would
        // come to 0 if cut to whole milliseconds.
        QTest::newRow("timeout under 1 ms")
            << QStringList{"--timeout", "0.0004"} << 64 << "--timeout takes seconds from 0.001";
        // A group that needs a second option is refused when asked for alone, since a run made
        // only of skipped checks could be mistaken for a success. The next two rows hold to the
        // same rule.
        QTest::newRow("changes only, none allowed")
            << QStringList{"--only", "changes"} << 64
            << "--only changes tests nothing without --allow-changes";
        QTest::newRow("removal only, no person")
            << QStringList{"--only", "removal"} << 64
            << "--only removal tests nothing without --interactive";
        QTest::newRow("PIN pad, no changes")
            << QStringList{"--pin-pad"} << 64 << "--pin-pad tests nothing without --allow-changes";
        QTest::newRow("max-ms of no function")
            << QStringList{"--max-ms", "iNoSuch=5"} << 64 << "no driver function 'iNoSuch'";
        QTest::newRow("memory limit too small")
            << QStringList{"--memory-limit", "1"} << 64 << "--memory-limit takes MiB from 16";
    }

    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess process;
        process.start(SSCARD_CHECK_PROGRAM, arguments);
        QVERIFY(process.waitForFinished(10000));
        QCOMPARE(process.exitCode(), exitCode);
        // The stream is chosen by the expected status, so the row also checks where the text goes:
        // help and version belong on standard output, complaints on standard error.
        const QString text = QString::fromUtf8(exitCode == 0 ? process.readAllStandardOutput()
                                                             : process.readAllStandardError());
        QVERIFY2(text.contains(output), qPrintable(text));
    }
};

// The main made here has no graphical application, so the tests run without a display. The moc
// file is included below it because the class with Q_OBJECT is defined in a source file and not in
// a header.
QTEST_GUILESS_MAIN(CheckProgramTest)
#include "tst_check_program.moc"
