#include "callwatch.h"
#include "drivercall.h"
#include "mainwindow.h"
#include "runtimefolder.h"

#include "SSCardDriver.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>

#include <cstdio>
#include <dlfcn.h>
#include <vector>

namespace {

// Whether the options that Qt takes on X11 alone are known to a parser.
enum class X11Options { Accepted, Unknown };

// The bench has no options of its own; --help and --version are the ones every
// program answers. Single-dash words stay long options, as Qt's own (-style,
// -reverse) are, so that -reverse is not read as -r -e -v ...
QCommandLineOption describeOptions(QCommandLineParser &parser,
                                   X11Options x11Options = X11Options::Accepted)
{
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(QStringLiteral(SSCARD_BENCH_DESCRIPTION));
    parser.addHelpOption();
    // Qt's options of the X11 platform, which Qt takes out of the arguments
    // only when it runs on X11: on another platform they are still Qt's, and
    // ignored, never refused.
    if (x11Options == X11Options::Unknown)
        return parser.addVersionOption();
    for (const char *name : {"display", "name", "visual", "geometry", "title", "icon"}) {
        QCommandLineOption option(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    for (const char *name : {"nograb", "dograb"}) {
        QCommandLineOption option(QString::fromLatin1(name));
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    return parser.addVersionOption();
}

bool asksOnlyForText(int argc, char *argv[])
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    QCommandLineParser parser;
    // Qt's own options are still in the list and count as unknown here, so
    // that none takes --version as its value before Qt has had its say.
    const QCommandLineOption version = describeOptions(parser, X11Options::Unknown);
    parser.parse(arguments);
    return parser.isSet(version) || parser.isSet(QStringLiteral("help")) ||
           parser.isSet(QStringLiteral("help-all"));
}

// The file the loader bound the driver's functions to, symbolic links resolved:
// the library the tester chose, or whatever took its place.
QString loadedDriverFile()
{
    Dl_info info{};
    const void *function = dlsym(RTLD_DEFAULT, "ICC_Reader_Libinfo");
    if (!function || !dladdr(function, &info) || !info.dli_fname)
        return QStringLiteral("(unknown)");
    const QString path = QString::fromLocal8Bit(info.dli_fname);
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

void printVersion()
{
    // In a fenced buffer as the window's, and named if it crashes.
    const DriverCall::OutputBuffer libraryInfo(SSCARD_INFO_SIZE);
    int status = 0;
    {
        const CallWatch::InFlight running(driverFunctionName(ICC_Reader_Libinfo));
        status = ICC_Reader_Libinfo(libraryInfo.text());
    }
    const DriverCall::Result information =
        libraryInfo.answer(driverFunctionName(ICC_Reader_Libinfo), status);
    std::printf("%s %s\n", qPrintable(QCoreApplication::applicationName()),
                qPrintable(QCoreApplication::applicationVersion()));
    std::printf("driver: %s\n", qPrintable(loadedDriverFile()));
    std::printf("driver information (status %d): %s\n", information.status,
                information.text.toLocal8Bit().constData());
}

// The arguments without Qt's choice of platform, for a run that prints text
// only: the platform would open its display.
std::vector<char *> withoutPlatformChoice(int argc, char *argv[])
{
    std::vector<char *> kept;
    for (int i = 0; i < argc; ++i) {
        const QByteArray argument(argv[i]);
        if (i > 0 && (argument == "-platform" || argument == "--platform")) {
            ++i; // and its value
            continue;
        }
        kept.push_back(argv[i]);
    }
    kept.push_back(nullptr);
    return kept;
}

} // namespace

int main(int argc, char *argv[])
{
    // Before the application object, which looks into it.
    RuntimeFolder runtimeFolder(SSCARD_PROGRAM_NAME);
    // Text on the terminal needs no display: the window's platform is not loaded
    // for it, while Qt still takes its own options out of the arguments.
    const bool textOnly = asksOnlyForText(argc, argv);
    std::vector<char *> textArguments;
    if (textOnly) {
        qputenv("QT_QPA_PLATFORM", "minimal");
        textArguments = withoutPlatformChoice(argc, argv);
        argc = static_cast<int>(textArguments.size()) - 1;
        argv = textArguments.data();
    }

    QApplication app(argc, argv);
    runtimeFolder.remove();
    // From here on a crash or a long wait in a driver call is told on
    // standard error, with the function's name.
    CallWatch::install();
    QCoreApplication::setApplicationName(QStringLiteral(SSCARD_PROGRAM_NAME));
    QCoreApplication::setApplicationVersion(QStringLiteral(SSCARD_BENCH_VERSION));

    QCommandLineParser parser;
    const QCommandLineOption version = describeOptions(parser);
    const bool parsed = parser.parse(QCoreApplication::arguments());
    if (!parsed || !parser.positionalArguments().isEmpty()) {
        const QString error = !parsed ? parser.errorText()
                                      : QStringLiteral("Unexpected argument '%1'.")
                                            .arg(parser.positionalArguments().first());
        std::fprintf(stderr, "%s\n\n%s", qPrintable(error), qPrintable(parser.helpText()));
        return 2;
    }
    if (parser.isSet(version)) {
        printVersion();
        return 0;
    }
    // Prints the help, with Qt's options for --help-all, and ends the program.
    parser.process(app);
    if (textOnly) {
        // "-qwindowtitle --version": Qt took the option as its value; there is
        // no display to open the window on.
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }

    // Names the driver in every session's log, without calling it: a vendor's
    // driver may talk to the reader on any call.
    std::fprintf(stderr, "%s: driver %s\n", qPrintable(QCoreApplication::applicationName()),
                 qPrintable(loadedDriverFile()));

    MainWindow window;
    window.show();
    return app.exec();
}
