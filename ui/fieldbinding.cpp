/*
 * Copies one field of a record set's current row into a line edit, at construction and again on
 * each currentChanged, and sends new values the other way through write().
 */
#include "fieldbinding.h"

#include "code.h"

#include <QLineEdit>

namespace vesk::ui {

FieldBinding::FieldBinding(QLineEdit* edit, data::Recordset* recordset, data::Field field, QObject* parent)
    : QObject(parent)
    , edit_(edit)
    , recordset_(recordset)
    , field_(field) {
    connect(recordset_, &data::Recordset::currentChanged, this, [this] { show(recordset_->value(field_)); });
    show(recordset_->value(field_));
}

data::Status FieldBinding::write(const QVariant& value) {
    data::Status status = recordset_->Edit(field_, value);
    // The text takes the new value only once Edit has accepted it.
    if (status.ok())
        show(value);
    return status;
}

void FieldBinding::show(const QVariant& value) {
    edit_->setText(field_ == data::Field::Code ? data::codeText(value) : value.toString());
}

} // namespace vesk::ui
