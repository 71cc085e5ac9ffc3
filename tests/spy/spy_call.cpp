// Calls the driver functions named on the command line, each with the
// tests' inputs and zero-filled output buffers of the documented size that
// end at an inaccessible page, and prints one line per call:
//   <function> <status> <text answered, or the bytes in hexadecimal>
// "exit:N" and "_exit:N" in the list end the program there, as exit(N) and
// _exit(N) do; "wait:FILE" waits (up to 60 s) until FILE exists, "cd:FOLDER"
// changes the working folder, and "env:NAME" prints "NAME=value" (or
// "NAME unset") as the program sees it.
// Linked to the scripted driver under its plain name, so that sscard-spy
// finds that library as the driver this program loads.
#include "callbyname.h"
#include "fencedbuffer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument.rfind("exit:", 0) == 0)
            std::exit(std::atoi(argv[i] + 5));
        if (argument.rfind("_exit:", 0) == 0) {
            std::fflush(stdout);
            _exit(std::atoi(argv[i] + 6));
        }
        if (argument.rfind("wait:", 0) == 0) {
            for (int waited = 0; waited < 6000 && ::access(argv[i] + 5, F_OK) != 0; ++waited)
                ::usleep(10000);
            continue;
        }
        if (argument.rfind("cd:", 0) == 0) {
            if (::chdir(argv[i] + 3) != 0) {
                std::perror(argv[i]);
                return 2;
            }
            continue;
        }
        if (argument.rfind("env:", 0) == 0) {
            const char *value = std::getenv(argv[i] + 4);
            if (value != nullptr)
                std::printf("%s=%s\n", argv[i] + 4, value);
            else
                std::printf("%s unset\n", argv[i] + 4);
            continue;
        }
        const sscard::contract::Function *function = sscard::contract::find(argv[i]);
        if (function == nullptr) {
            std::fprintf(stderr, "no such function: %s\n", argv[i]);
            return 2;
        }
        const sscard::contract::Parameter *answer = function->answerBuffer();
        sscard::kit::FencedBuffer buffer(answer ? answer->size : 1);
        int length = 0;
        spytest::Outputs outputs;
        const bool bytes = answer && answer->kind == sscard::contract::Kind::BytesOut;
        if (bytes)
            outputs.bytes = buffer.data();
        else if (answer)
            outputs.text = buffer.text();
        outputs.length = &length;
        const int status = spytest::callByName(argv[i], {}, outputs);
        std::printf("%s %d ", argv[i], status);
        if (bytes)
            for (int b = 0; b < status && b < int(buffer.size()); ++b)
                std::printf("%02X", buffer.data()[b]);
        else if (answer)
            std::printf("%.*s", int(::strnlen(buffer.text(), buffer.size())), buffer.text());
        std::printf("\n");
    }
    return 0;
}
