#ifndef CARDINPUTS_H
#define CARDINPUTS_H

#include "driveranswer.h"

#include <QByteArray>
#include <QString>

#include <variant>

QT_BEGIN_NAMESPACE
class QLineEdit;
QT_END_NAMESPACE

// The inputs that the direct page and the encryption-machine pages both have:
// the sample card's data, so that a flow can be tried before any card has
// been read, and the fields of a debit with the refusal of an amount that is
// no number.
namespace CardInputs {

inline constexpr char kSampleCheckInformation[] = "320200D1560000057E19B04C6A2D8F35|31570864X|";
inline constexpr char kSampleFileAddress[] = "SSSEEF06|08|09|0A|0B|0C|0D|$";
inline constexpr char kSampleData4Write[] =
    "SSSEEF06|110105197703152398|Mirovel|2|1|332100|20151213|$";

// What one click comes to: the driver's answer, or the message shown instead
// of calling the driver when an input cannot be sent.
using Outcome = std::variant<DriverCall::Result, QString>;

// The line edits of a debit, as a page lays them out.
struct DebitFields
{
    QLineEdit *individualAccountAmount; // the driver's debit information has no field for it
    QLineEdit *fundPaymentAmount;
    QLineEdit *totalAmount;
    QLineEdit *time;

    // Writes the sample debit, and disables the amount that is never sent.
    void fillSample() const;
};

using DebitFunction = int (*)(int cardType, const char *checkInformation,
                              const char *debitInformation, char *out);

// One call of function with the debit information of fields, read now; or,
// when an amount is not a number, its refusal and no call.
Outcome debit(DebitFunction function, int cardType, const QByteArray &checkInformation,
              const DebitFields &fields);

} // namespace CardInputs

#endif // CARDINPUTS_H
