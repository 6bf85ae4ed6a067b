#pragma once

#include "recordset.h"

#include <QObject>

class QLineEdit;

namespace vesk::ui {

// Ties a text field to one field of a record set's current row: the text follows the row, and write() marks
// the row changed with a new value, saved at the data source's next Refresh.
class FieldBinding : public QObject {
    Q_OBJECT

public:
    FieldBinding(QLineEdit* edit, data::Recordset* recordset, data::Field field, QObject* parent = nullptr);

    data::Status write(const QVariant& value);

private:
    void show(const QVariant& value);

    QLineEdit* edit_;
    data::Recordset* recordset_;
    data::Field field_;
};

} // namespace vesk::ui
