#pragma once

#include <QAbstractButton>

// A sliding on/off switch with its caption to the right. It is a checkable button, so the keyboard
// (Space), screen readers (a caption and a checked state) and toggled() work as for a check box.
class SwitchButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit SwitchButton(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QRect _track_rect() const;
};
