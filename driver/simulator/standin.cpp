// A stand-in driver: every function answers success with a plausible text, so
// that the bench links and runs without a reader.

#include "SSCardDriver.h"

#include <cstring>

namespace {

constexpr const char kBasicInformation[] =
    "320200|110105197703152398|31570864X|320200D1560000057E19B04C6A2D8F35|Mirovel|"
    "0081E1C09041D5A8A31900053202|3.00|20151213|20251213|";
constexpr const char kItems[] = "110105197703152398|Mirovel|2|1|332100|20151213|";

int answer(char *out, std::size_t size, const char *text)
{
    if (out != nullptr && size > 0) {
        std::strncpy(out, text, size - 1);
        out[size - 1] = '\0';
    }
    return 0;
}

int answer(char *out, const char *text)
{
    return answer(out, SSCARD_OUT_SIZE, text);
}

constexpr unsigned char kAtr[] = {0x3B, 0x6C, 0x00, 0x00, 0x86, 0x38, 0x41, 0x33,
                                  0x20, 0x02, 0x00, 0x53, 0x53, 0x43, 0x41, 0x52};

} // namespace

extern "C" {

int iReadCardBas(int, char *out) { return answer(out, kBasicInformation); }
int iReadCard(int, int, const char *, const char *, char *out) { return answer(out, kItems); }
int iWriteCard(int, const char *, const char *, const char *, char *out) { return answer(out, ""); }
int iReadDebitRecord(int, char *out) { return answer(out, "20161122141314|142.1|142.1|"); }
int iDoDebit(int, const char *, const char *, char *out) { return answer(out, "00000001|"); }
int iVerifyPIN(int, char *out) { return answer(out, ""); }
int iChangePIN(int, char *out) { return answer(out, ""); }
int iReloadPIN(int, const char *, char *out) { return answer(out, ""); }
int iUnblockPIN(int, const char *, char *out) { return answer(out, ""); }

int iReadCardBas_HSM_Step1(int, char *out) { return answer(out, "1122334455667788"); }
int iReadCardBas_HSM_Step1tostep2(const char *, char *out)
{
    return answer(out, "0011223344556677|8899AABBCCDDEEFF|");
}
int iReadCardBas_HSM_Step2(const char *, char *out) { return answer(out, kBasicInformation); }

int iReadCard_HSM_Step1(int, const char *, const char *, char *out) { return answer(out, "1122334455667788"); }
int iReadCard_HSM_Step1tostep2(const char *, char *out) { return answer(out, "00112233445566778899AABBCCDDEEFF"); }
int iReadCard_HSM_Step2(const char *, char *out) { return answer(out, kItems); }

int iWriteCard_HSM_Step1(int, const char *, const char *, char *out) { return answer(out, "1122334455667788"); }
int iWriteCard_HSM_Step1tostep2(const char *, char *out) { return answer(out, "00112233445566778899AABBCCDDEEFF"); }
int iWriteCard_HSM_Step2(const char *, const char *, char *out) { return answer(out, ""); }

int iDoDebit_HSM_Step1(int, const char *, const char *, char *out) { return answer(out, "1122334455667788"); }
int iDoDebit_HSM_Step1toStep2(const char *, char *out) { return answer(out, "00112233445566778899AABBCCDDEEFF"); }
int iDoDebit_HSM_Step2(const char *, char *out) { return answer(out, "00000001|"); }

int iReloadPIN_HSM_Step1(int, const char *, char *out) { return answer(out, "1122334455667788"); }
int iReloadPIN_HSM_Step1tostep2(const char *, char *out) { return answer(out, "00112233445566778899AABBCCDDEEFF"); }
int iReloadPIN_HSM_Step2(const char *, char *out) { return answer(out, "8877665544332211"); }
int iReloadPIN_HSM_Step2tostep3(const char *, char *out)
{
    return answer(out, "842400001000112233445566778899AABB");
}
int iReloadPIN_HSM_Step3(const char *, char *out) { return answer(out, ""); }

int iUnblockPIN_HSM_Step1(int, const char *, char *out) { return answer(out, "1122334455667788"); }
int iUnblockPIN_HSM_Step1tostep2(const char *, char *out) { return answer(out, "00112233445566778899AABBCCDDEEFF"); }
int iUnblockPIN_HSM_Step2(const char *, char *out) { return answer(out, "8877665544332211"); }
int iUnblockPIN_HSM_Step2tostep3(const char *, char *out) { return answer(out, "842400000411223344"); }
int iUnblockPIN_HSM_Step3(const char *, char *out) { return answer(out, ""); }

int ICC_Reader_Open(char *) { return 1; }
int ICC_Reader_Close(int64_t) { return 0; }
int ICC_Reader_Libinfo(char *info) { return answer(info, SSCARD_INFO_SIZE, "SSCardDriver stand-in 1.0"); }
int ICC_Reader_Version(int64_t, int *versionLength, char *version)
{
    if (versionLength != nullptr)
        *versionLength = 3;
    return answer(version, SSCARD_INFO_SIZE, "1.0");
}
int ICC_Reader_GetDevID(int64_t, char *deviceId) { return answer(deviceId, SSCARD_INFO_SIZE, "SIM00000001"); }
int ICC_Reader_GetPassword(int64_t, int, int, int, char *password)
{
    return answer(password, SSCARD_INFO_SIZE, "123456");
}
int ICC_Reader_GetStatus(int64_t, uint8_t) { return -3; }
int ICC_Reader_PowerOn(int64_t, uint8_t, unsigned char *atr)
{
    if (atr == nullptr)
        return -1;
    std::memcpy(atr, kAtr, sizeof kAtr);
    return static_cast<int>(sizeof kAtr);
}
int ICC_Reader_PowerOff(int64_t, uint8_t) { return 0; }
int ICC_Reader_Application(int64_t, uint8_t, int64_t, const unsigned char *, unsigned char *response)
{
    if (response == nullptr)
        return -1;
    response[0] = 0x90;
    response[1] = 0x00;
    return 2;
}

} // extern "C"
