#include "cardinputs.h"

#include "drivercall.h"

#include <QLineEdit>

namespace CardInputs {

void DebitFields::fillSample() const
{
    individualAccountAmount->setText(QStringLiteral("0.0"));
    fundPaymentAmount->setText(QStringLiteral("142.1"));
    totalAmount->setText(QStringLiteral("142.1"));
    time->setText(QStringLiteral("20161122141314"));
    individualAccountAmount->setEnabled(false);
}

Outcome debit(DebitFunction function, int cardType, const QByteArray &checkInformation,
              const DebitFields &fields)
{
    const DriverCall::DebitInformation information = DriverCall::debitInformation(
        fields.fundPaymentAmount->text(), fields.totalAmount->text(), fields.time->text());
    if (information.refused())
        return information.refusal;
    return DriverCall::call(function, cardType, checkInformation.constData(),
                            information.text.constData());
}

} // namespace CardInputs
