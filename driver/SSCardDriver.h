/*
 * SSCardDriver.h - C interface of the social-security card reader driver,
 * libSSCardDriver.so.
 *
 * Every function returns an int status: 0 is success, any other value a
 * failure, unless its comment says otherwise.  Text inputs are NUL-terminated
 * UTF-8.  The card functions end with `out`, a caller-owned buffer of
 * SSCARD_OUT_SIZE bytes, zero-filled by the caller, into which the driver
 * writes one NUL-terminated UTF-8 text: the result data on success, an error
 * message on failure.
 *
 * Card-type codes: 1 contact, 2 contactless, 3 search both with contact
 * first, 4 search both with contactless first.  Certification-type codes:
 * 1 PIN, 2 RK key.
 */
#ifndef SSCARD_DRIVER_H
#define SSCARD_DRIVER_H

#include <stdint.h>

/* SSCARD_BUILDING_DRIVER is defined by a driver's own build only. */
#if defined(_WIN32) && defined(SSCARD_BUILDING_DRIVER)
#define SSCARD_API __declspec(dllexport)
#elif defined(_WIN32)
#define SSCARD_API __declspec(dllimport)
#elif defined(SSCARD_BUILDING_DRIVER)
#define SSCARD_API __attribute__((visibility("default")))
#else
#define SSCARD_API
#endif

#define SSCARD_OUT_SIZE 16384       /* card functions' out buffer */
#define SSCARD_DEVICE_NAME_SIZE 128 /* ICC_Reader_Open's device name */
#define SSCARD_INFO_SIZE 256        /* reader information and password texts */
#define SSCARD_ATR_SIZE 2048        /* ICC_Reader_PowerOn's ATR buffer */
#define SSCARD_RESPONSE_SIZE 2048   /* ICC_Reader_Application's response buffer */

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Direct card functions: the driver does all cryptography itself ---- */

/* Basic information as a field string "f0|f1|...|": field 2 is the card
 * number, field 3 the identification code. */
SSCARD_API int iReadCardBas(int cardType, /*out*/ char *out);

/* Reads the items named by fileAddress ("SSSEEF06|08|09|$") after checking
 * checkInfo ("identification code|card number|"). */
SSCARD_API int iReadCard(int cardType, int certificationType, const char *checkInfo,
                         const char *fileAddress, /*out*/ char *out);

/* Writes data ("SSSEEF06|value|value|$") into the items named by fileAddress. */
SSCARD_API int iWriteCard(int cardType, const char *checkInfo, const char *fileAddress,
                          const char *data, /*out*/ char *out);

/* The card's debit records. */
SSCARD_API int iReadDebitRecord(int cardType, /*out*/ char *out);

/* One debit; debitInfo is "amount|total amount|YYYYMMDDHHMMSS|". */
SSCARD_API int iDoDebit(int cardType, const char *checkInfo, const char *debitInfo,
                        /*out*/ char *out);

/* PIN operations; verify and change take the PIN from the reader's PIN pad. */
SSCARD_API int iVerifyPIN(int cardType, /*out*/ char *out);
SSCARD_API int iChangePIN(int cardType, /*out*/ char *out);
SSCARD_API int iReloadPIN(int cardType, const char *checkInfo, /*out*/ char *out);
SSCARD_API int iUnblockPIN(int cardType, const char *checkInfo, /*out*/ char *out);

/* ---- Step-by-step functions with an encryption machine (HSM) ----
 * A card step (_HSM_StepN) acts on the card and answers data for the HSM; an
 * HSM computation (...tostep2, ...tostep3) turns that data into the input of
 * the next card step. */

/* Basic information: card step 1, HSM authentication, card step 2. */
SSCARD_API int iReadCardBas_HSM_Step1(int cardType, /*out*/ char *out);
SSCARD_API int iReadCardBas_HSM_Step1tostep2(const char *hsm1Data, /*out*/ char *out);
SSCARD_API int iReadCardBas_HSM_Step2(const char *authenticationData, /*out*/ char *out);

/* Read card: check information and file address go to card step 1. */
SSCARD_API int iReadCard_HSM_Step1(int cardType, const char *checkInfo, const char *fileAddress,
                                   /*out*/ char *out);
SSCARD_API int iReadCard_HSM_Step1tostep2(const char *hsm1Result, /*out*/ char *out);
SSCARD_API int iReadCard_HSM_Step2(const char *authenticationData, /*out*/ char *out);

/* Write card: the data to write goes only to card step 2. */
SSCARD_API int iWriteCard_HSM_Step1(int cardType, const char *checkInfo, const char *fileAddress,
                                    /*out*/ char *out);
SSCARD_API int iWriteCard_HSM_Step1tostep2(const char *hsm1Result, /*out*/ char *out);
SSCARD_API int iWriteCard_HSM_Step2(const char *authenticationData, const char *data,
                                    /*out*/ char *out);

/* Debit: card step 1 takes the debit information, the HSM computes the MAC. */
SSCARD_API int iDoDebit_HSM_Step1(int cardType, const char *checkInfo, const char *debitInfo,
                                  /*out*/ char *out);
SSCARD_API int iDoDebit_HSM_Step1toStep2(const char *hsm1Result, /*out*/ char *out);
SSCARD_API int iDoDebit_HSM_Step2(const char *macData, /*out*/ char *out);

/* PIN reset: three card steps, PUK authentication and MAC between them. */
SSCARD_API int iReloadPIN_HSM_Step1(int cardType, const char *checkInfo, /*out*/ char *out);
SSCARD_API int iReloadPIN_HSM_Step1tostep2(const char *hsm1Data, /*out*/ char *out);
SSCARD_API int iReloadPIN_HSM_Step2(const char *authenticationData, /*out*/ char *out);
SSCARD_API int iReloadPIN_HSM_Step2tostep3(const char *hsm2Data, /*out*/ char *out);
SSCARD_API int iReloadPIN_HSM_Step3(const char *commandData, /*out*/ char *out);

/* PIN unblock: the same shape as the PIN reset. */
SSCARD_API int iUnblockPIN_HSM_Step1(int cardType, const char *checkInfo, /*out*/ char *out);
SSCARD_API int iUnblockPIN_HSM_Step1tostep2(const char *hsm1Data, /*out*/ char *out);
SSCARD_API int iUnblockPIN_HSM_Step2(const char *authenticationData, /*out*/ char *out);
SSCARD_API int iUnblockPIN_HSM_Step2tostep3(const char *hsm2Data, /*out*/ char *out);
SSCARD_API int iUnblockPIN_HSM_Step3(const char *commandData, /*out*/ char *out);

/* ---- Reader functions ----
 * readerHandle is what ICC_Reader_Open returned; cardSeat is the slot:
 * 1 contact CPU, 2 contactless CPU, 17 to 20 PSAM 1 to 4. */

/* Opens the reader named by deviceName ("AUTO" for the first one found), a
 * writable array of SSCARD_DEVICE_NAME_SIZE bytes.  Returns the handle, > 0,
 * or a failure status <= 0. */
SSCARD_API int ICC_Reader_Open(/*in,out*/ char *deviceName);
SSCARD_API int ICC_Reader_Close(int64_t readerHandle);

/* Library information, device version and device identifier, each written
 * into a buffer of SSCARD_INFO_SIZE bytes.  ICC_Reader_Version also stores
 * the length of the version text in *versionLength. */
SSCARD_API int ICC_Reader_Libinfo(/*out*/ char *info);
SSCARD_API int ICC_Reader_Version(int64_t readerHandle, /*out*/ int *versionLength,
                                  /*out*/ char *version);
SSCARD_API int ICC_Reader_GetDevID(int64_t readerHandle, /*out*/ char *deviceId);

/* Prompts on the PIN pad and writes the entry, NUL-terminated, into a buffer
 * of SSCARD_INFO_SIZE bytes. */
SSCARD_API int ICC_Reader_GetPassword(int64_t readerHandle, int promptMode, int maxLength,
                                      int timeoutSeconds, /*out*/ char *password);

/* Slot state: 0 card powered, -1 wrong card type, -2 no card, -3 card not
 * powered, -4 card does not answer; anything else a failure status. */
SSCARD_API int ICC_Reader_GetStatus(int64_t readerHandle, uint8_t cardSeat);

/* Powers the card on and writes its ATR into a buffer of SSCARD_ATR_SIZE
 * bytes.  Returns the ATR length, > 0, or a failure status <= 0. */
SSCARD_API int ICC_Reader_PowerOn(int64_t readerHandle, uint8_t cardSeat,
                                  /*out*/ unsigned char *atr);
SSCARD_API int ICC_Reader_PowerOff(int64_t readerHandle, uint8_t cardSeat);

/* Sends commandLength command bytes to the card and writes the response,
 * status word included, into a buffer of SSCARD_RESPONSE_SIZE bytes.
 * Returns the response length, > 0, or a failure status <= 0. */
SSCARD_API int ICC_Reader_Application(int64_t readerHandle, uint8_t cardSeat, int64_t commandLength,
                                      const unsigned char *command,
                                      /*out*/ unsigned char *response);

#ifdef __cplusplus
}
#endif

#endif /* SSCARD_DRIVER_H */
