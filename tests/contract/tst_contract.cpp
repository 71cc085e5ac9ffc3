// The contract table against the header it describes.
#include "drivercontract.h"

#include <QtTest>

#include <type_traits>

using namespace sscard::contract;

// A row whose shape does not match the header's declaration fails to build.
#define CHECK_ROW_TYPE(fn, shape, returns, effect, parameters)                                     \
    static_assert(std::is_same_v<decltype(&::fn), ShapeType_t<Shape::shape> *>,                    \
                  #fn ": the row's shape is not the header's declaration");
// Compares the contract table with the driver's header, partly while building and partly at run
// time. The table's row macro is expanded into static_asserts, so a row of the wrong type stops
// the build. The tests then cover what types cannot show: lookup by name and by id, the buffer
// that takes an answer, and which return values mean success. The header is also read as text,
// since the table alone cannot reveal a declaration that has no row.
SSCARD_CONTRACT_FUNCTIONS(CHECK_ROW_TYPE)
#undef CHECK_ROW_TYPE

// A function looked up by its id has the header's type.
#define CHECK_ID_TYPE(fn, shape, returns, effect, parameters)                                      \
    static_assert(std::is_same_v<decltype(&::fn), FunctionType_t<Id::fn> *>,                       \
                  #fn ": FunctionType_t is not the header's declaration");
SSCARD_CONTRACT_FUNCTIONS(CHECK_ID_TYPE)
#undef CHECK_ID_TYPE

// Each shape's parameter list, from which the spy and the fixtures define
// their entry points, is the shape's C type.
#define PARAMETER_TYPE(type, name) type
#define CHECK_SHAPE_PARAMETERS(fn, shape, returns, effect, parameters)                             \
    static_assert(std::is_same_v<int(SSCARD_CONTRACT_PARAMETERS(shape, PARAMETER_TYPE)),           \
                                 ShapeType_t<Shape::shape>>,                                       \
                  #shape ": the parameter list is not the shape's type");
SSCARD_CONTRACT_FUNCTIONS(CHECK_SHAPE_PARAMETERS)
#undef CHECK_SHAPE_PARAMETERS
#undef PARAMETER_TYPE

Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Returns)

class ContractTest : public QObject
{
    Q_OBJECT

private slots:
    // Both lookups must lead back to the very row they started from, so addresses are compared and
    // not contents. Of two rows with one name, find could return only one, and the other would
    // fail here.
    void everyFunctionOnce()
    {
        QSet<QString> names;
        for (const Function &function : functions()) {
            // The name is converted with its own length, so the conversion does not rely on a
            // terminating zero.
            names.insert(QString::fromLatin1(function.name.data(), int(function.name.size())));
            QCOMPARE(find(function.name), &function);
            // The full qualification is needed because the loop variable hides the function of the
            // same name.
            QCOMPARE(&sscard::contract::function(function.id), &function);
            for (std::size_t i = 0; i < function.parameterCount; ++i)
                QVERIFY2(!function.parameters[i].name.empty(), function.name.data());
        }
        // The set drops repeated names, so a duplicate would leave fewer names than
        // kFunctionCount.
        QCOMPARE(std::size_t(names.size()), kFunctionCount);
        // This name begins with a real one and the empty name begins every name, so a lookup that
        // matched by prefix would wrongly find a row.
        QCOMPARE(find("iReadCardBasX"), nullptr);
        QCOMPARE(find(""), nullptr);
    }

    // The rows name the header's declarations (the static_asserts above);
    // here no declaration of the header is without its row.
    void everyDeclarationHasItsRow()
    {
        QFile header(QStringLiteral(SSCARD_DRIVER_HEADER));
        QVERIFY2(header.open(QIODevice::ReadOnly), SSCARD_DRIVER_HEADER);
        const QString text = QString::fromUtf8(header.readAll());
        QSet<QString> declared;
        // The \s+ also matches line breaks, so a declaration split over lines is found. Group 1 is
        // the function's name; a declaration that does not return int is not matched.
        const QRegularExpression declaration(QStringLiteral(R"(SSCARD_API\s+int\s+(\w+)\s*\()"));
        for (auto match = declaration.globalMatch(text); match.hasNext();)
            declared.insert(match.next().captured(1));
        QSet<QString> rows;
        for (const Function &function : functions())
            rows.insert(QString::fromLatin1(function.name.data(), int(function.name.size())));
        // Comparing the sets fails in both directions, for a declaration without a row and for a
        // row without a declaration.
        QCOMPARE(rows, declared);
    }

    // The values of a row must follow the columns in order and type. Kind and Returns can be
    // columns because they are declared as metatypes above.
    void answerBuffers_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<QString>("parameter");
        QTest::addColumn<Kind>("kind");
        QTest::addColumn<int>("size");
        QTest::addColumn<Returns>("returns");
        QTest::newRow("card") << "iReadCard"
                              << "out" << Kind::TextOut << 16384 << Returns::Status;
        QTest::newRow("hsm") << "iWriteCard_HSM_Step2"
                             << "out" << Kind::TextOut << 16384 << Returns::Status;
        QTest::newRow("open") << "ICC_Reader_Open"
                              << "deviceName" << Kind::TextInOut << 128 << Returns::Handle;
        QTest::newRow("libinfo") << "ICC_Reader_Libinfo"
                                 << "info" << Kind::TextOut << 256 << Returns::Status;
        QTest::newRow("version") << "ICC_Reader_Version"
                                 << "version" << Kind::TextOut << 256 << Returns::Status;
        QTest::newRow("password") << "ICC_Reader_GetPassword"
                                  << "password" << Kind::SecretTextOut << 256 << Returns::Status;
        QTest::newRow("atr") << "ICC_Reader_PowerOn"
                             << "atr" << Kind::BytesOut << 2048 << Returns::Length;
        QTest::newRow("apdu") << "ICC_Reader_Application"
                              << "response" << Kind::BytesOut << 2048 << Returns::Length;
    }

    // The row is found by name first; the QVERIFY on each pointer ends the test before a null one
    // is used.
    void answerBuffers()
    {
        QFETCH(QString, function);
        QFETCH(QString, parameter);
        QFETCH(Kind, kind);
        QFETCH(int, size);
        QFETCH(Returns, returns);
        const Function *row = find(function.toStdString());
        QVERIFY(row);
        QCOMPARE(row->returns, returns);
        const Parameter *buffer = row->answerBuffer();
        QVERIFY(buffer);
        QCOMPARE(QString::fromLatin1(buffer->name.data(), int(buffer->name.size())), parameter);
        QCOMPARE(buffer->kind, kind);
        QCOMPARE(buffer->size, std::size_t(size));
        // An answer buffer of the other kinds must not count as input. For TextInOut, as in
        // ICC_Reader_Open, the condition holds whatever isInput says.
        QVERIFY(!buffer->isInput() || kind == Kind::TextInOut);
    }

    // A function without an answer buffer gives a null pointer, so callers have to test it before
    // use.
    void functionsAnsweringByStatusAlone()
    {
        for (const char *name : {"ICC_Reader_Close", "ICC_Reader_GetStatus", "ICC_Reader_PowerOff"})
            QCOMPARE(find(name)->answerBuffer(), nullptr);
        QVERIFY(find("iDoDebit")->isCardFunction());
        QVERIFY(!find("ICC_Reader_Close")->isCardFunction());
    }

    // The same number is judged by the kind of function: 0 is success for iReadCardBas but failure
    // for ICC_Reader_Open, where 5 is a valid handle.
    void success_data()
    {
        QTest::addColumn<QString>("function");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("succeeded");
        QTest::newRow("card 0") << "iReadCardBas" << 0 << true;
        QTest::newRow("card 1") << "iReadCardBas" << 1 << false;
        QTest::newRow("card -1") << "iReadCardBas" << -1 << false;
        QTest::newRow("handle 5") << "ICC_Reader_Open" << 5 << true;
        QTest::newRow("handle 0") << "ICC_Reader_Open" << 0 << false;
        QTest::newRow("length 19") << "ICC_Reader_PowerOn" << 19 << true;
        QTest::newRow("length -3") << "ICC_Reader_PowerOn" << -3 << false;
        // For ICC_Reader_GetStatus the sign does not decide: -2 is a successful answer, while -5
        // and also 1 are failures.
        QTest::newRow("no card") << "ICC_Reader_GetStatus" << -2 << true;
        QTest::newRow("slot failure") << "ICC_Reader_GetStatus" << -5 << false;
        QTest::newRow("slot 1") << "ICC_Reader_GetStatus" << 1 << false;
    }

    void success()
    {
        QFETCH(QString, function);
        QFETCH(int, status);
        QFETCH(bool, succeeded);
        QCOMPARE(find(function.toStdString())->succeeded(status), succeeded);
    }
};

// The tests need no application object, as they use neither an event loop nor widgets.
QTEST_APPLESS_MAIN(ContractTest)
#include "tst_contract.moc"
