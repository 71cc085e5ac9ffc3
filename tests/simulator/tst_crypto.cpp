// Known answers of the ciphers and the MAC, and the secure-messaging formats.
#include "crypto.h"
#include "protocol.h"

#include <QtTest>

using namespace sim;

namespace {

// Unwraps the parse without testing it first, so a literal given here must be well-formed hex; the
// empty padding row also relies on an empty text giving zero bytes.
Bytes hex(const char *text)
{
    return fromHex(text).value();
}

} // namespace

// Qt Test runs the private slots in order and feeds a slot the rows of its _data twin. The cipher
// vectors come first because the MAC test builds its expected values with encryptEcb and so proves
// nothing unless the block cipher is right.
class CryptoTest : public QObject
{
    Q_OBJECT

private slots:
    void sm4StandardVector()
    {
        // GB/T 32907-2016, example 1.
        const Bytes key = hex("0123456789ABCDEFFEDCBA9876543210");
        // The same 16 bytes serve as key and plaintext, as in the standard's example.
        const Bytes cipher = encryptEcb(Algorithm::SM4, key, key);
        QCOMPARE(toHex(cipher), std::string("681EDF34D206965E86B3E94F536E4246"));
        QCOMPARE(decryptEcb(Algorithm::SM4, key, cipher), key);
    }

    void sm4MillionTimes()
    {
        // GB/T 32907-2016, example 2: the plaintext encrypted 1 000 000 times.
        const Bytes key = hex("0123456789ABCDEFFEDCBA9876543210");
        Bytes block = key;
        // Every output is the next input, so a single wrong round anywhere changes the final
        // block.
        for (int i = 0; i < 1000000; ++i)
            block = encryptEcb(Algorithm::SM4, key, block);
        QCOMPARE(toHex(block), std::string("595298C7C6FD271F0402F804C33D3F66"));
    }

    void tdesVector()
    {
        // NIST SP 800-67 Rev. 1, appendix B: three keys, three blocks.
        const Bytes key = hex("0123456789ABCDEF23456789ABCDEF01456789ABCDEF0123");
        const Bytes plain = hex("5468652071756663"
                                "6B2062726F776E20"
                                "666F78206A756D70");
        // Three 8-byte blocks go in and 24 bytes come out: ECB adds no padding, so decrypting
        // gives back exactly the plaintext.
        const Bytes cipher = encryptEcb(Algorithm::TDES, key, plain);
        QCOMPARE(toHex(cipher), std::string("A826FD8CE53B855FCCE21C8112256FE668D5C05DD9B6B900"));
        QCOMPARE(decryptEcb(Algorithm::TDES, key, cipher), plain);
    }

    void twoKeyTdesIsThreeKeyWithFirstKeyRepeated()
    {
        const Bytes twoKeys = hex("0123456789ABCDEF23456789ABCDEF01");
        // Spells out K1 K2 K1: 16 bytes plus the first 8 again make the 24-byte key.
        const Bytes threeKeys = concat({twoKeys, take(twoKeys, 8)});
        const Bytes plain = hex("5468652071756663");
        QCOMPARE(encryptEcb(Algorithm::TDES, twoKeys, plain),
                 encryptEcb(Algorithm::TDES, threeKeys, plain));
    }

    void macIsLastBlockOfPaddedCbc()
    {
        // One block of data gains a whole padding block: MAC = E(E(P xor IV) xor 80 00..).
        const Bytes key = hex("0123456789ABCDEFFEDCBA9876543210");
        const Bytes iv = hex("00112233445566778899AABBCCDDEEFF");
        // The key's bytes double as the data, so after the loop this holds P xor IV.
        Bytes first = key;
        for (std::size_t i = 0; i < 16; ++i)
            first[i] ^= iv[i];
        Bytes second = encryptEcb(Algorithm::SM4, key, first);
        // The padding block is 80 and fifteen zeros; xoring it in touches the first byte alone.
        second[0] ^= 0x80;
        QCOMPARE(cbcMac(Algorithm::SM4, key, iv, key), encryptEcb(Algorithm::SM4, key, second));
        // With a zero IV and the padding inside the block, the first standard vector.
        const Bytes data = take(key, 15);
        Bytes padded = data;
        padded.push_back(0x80);
        // An empty IV counts as sixteen zeros, and 15 data bytes plus the mark fill one block, so
        // a single encryption is the whole MAC.
        QCOMPARE(cbcMac(Algorithm::SM4, key, {}, data), encryptEcb(Algorithm::SM4, key, padded));
    }

    void padding_data()
    {
        QTest::addColumn<QString>("data");
        QTest::addColumn<int>("block");
        QTest::addColumn<QString>("padded");
        QTest::newRow("empty") << "" << 8 << "8000000000000000";
        QTest::newRow("seven") << "01020304050607" << 8 << "0102030405060780";
        // The mark is added even to full data, so 8 bytes grow to 16.
        QTest::newRow("full block")
            << "0102030405060708" << 8 << "01020304050607088000000000000000";
        QTest::newRow("sm4") << "0102" << 16 << "01028000000000000000000000000000";
    }

    void padding()
    {
        QFETCH(QString, data);
        QFETCH(int, block);
        QFETCH(QString, padded);
        QCOMPARE(QString::fromStdString(toHex(padIso9797(hex(data.toLatin1().constData()),
                                                         static_cast<std::size_t>(block)))),
                 padded);
    }

    void badKeysAndBlocksThrow()
    {
        QVERIFY_EXCEPTION_THROWN(encryptEcb(Algorithm::SM4, Bytes(8), Bytes(16)), CryptoError);
        // Here the key is good and the block is one byte short; the other two calls pass a good
        // block with an 8-byte key.
        QVERIFY_EXCEPTION_THROWN(encryptEcb(Algorithm::SM4, Bytes(16), Bytes(15)), CryptoError);
        QVERIFY_EXCEPTION_THROWN(encryptEcb(Algorithm::TDES, Bytes(8), Bytes(8)), CryptoError);
    }

    void randomBytesDiffer()
    {
        const Bytes a = randomBytes(16);
        const Bytes b = randomBytes(16);
        QCOMPARE(a.size(), std::size_t(16));
        // Two honest 16-byte draws match with a chance of 2^-128, so a failure means a repeating
        // generator.
        QVERIFY(a != b);
    }

    void pinBlock_data()
    {
        QTest::addColumn<QString>("pin");
        QTest::addColumn<int>("block");
        QTest::addColumn<QString>("expected");
        QTest::newRow("six digits, 3DES") << "123456" << 8 << "0612345680000000";
        // Length 05, digits 12 34 5F with F filling the odd half-byte, then the mark 80 and zeros.
        QTest::newRow("five digits") << "12345" << 8 << "0512345F80000000";
        // The length byte, six digit bytes and the mark use up all 8 bytes, with no zeros left
        // over.
        QTest::newRow("twelve digits") << "123456789012" << 8 << "0C12345678901280";
        QTest::newRow("six digits, SM4") << "123456" << 16 << "06123456800000000000000000000000";
    }

    void pinBlock()
    {
        QFETCH(QString, pin);
        QFETCH(int, block);
        QFETCH(QString, expected);
        const Bytes made = protocol::pinBlock(pin.toStdString(), static_cast<std::size_t>(block));
        QCOMPARE(QString::fromStdString(toHex(made)), expected);
        // The parser gets no block size, so it must manage with 8 and 16 bytes alike.
        QCOMPARE(protocol::parsePinBlock(made).value(), pin.toStdString());
    }

    void badPinBlocksAreRefused_data()
    {
        QTest::addColumn<QString>("block");
        QTest::newRow("too short a PIN") << "0312380000000000";
        QTest::newRow("no padding mark") << "0612345600000000";
        QTest::newRow("junk after mark") << "0612345680000001";
        QTest::newRow("letter digit") << "061234A680000000";
        QTest::newRow("odd PIN without F") << "0512345080000000";
        // Twelve digits end at the seventh byte, so the eighth must be 80; it is 00.
        QTest::newRow("length past block") << "0C12345678901200";
    }

    void badPinBlocksAreRefused()
    {
        QFETCH(QString, block);
        QVERIFY(!protocol::parsePinBlock(hex(block.toLatin1().constData())));
    }
};

QTEST_APPLESS_MAIN(CryptoTest)
#include "tst_crypto.moc"
