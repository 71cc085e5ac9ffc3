// Calls the driver functions named on the command line, each with the
// tests' inputs and zero-filled output buffers of the documented size that
// end at an inaccessible page, and prints one line per call:
//   <function> <status> <text answered, or the bytes in hexadecimal>
// Linked to the scripted driver under its plain name, so that sscard-spy
// finds that library as the driver this program loads.
#include "callbyname.h"
#include "fencedbuffer.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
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
