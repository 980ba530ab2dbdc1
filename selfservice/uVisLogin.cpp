/*
 * Builds a modal sign-in form and reports the outcome through the dialog result alone. Ok accepts
 * and Cancel rejects without testing the fields, so the code that runs the dialog reads EdUsername
 * and EdPassword afterwards. The constructor makes the warning row hidden, and SetLoginErrorText
 * fills and shows it for a further attempt.
 */
#include "selfservice/uVisLogin.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QShowEvent>
#include <QVBoxLayout>

#include "selfservice/self_texts.h"

namespace zarn {

TVisLogin::TVisLogin(QWidget* parent) : QDialog(parent) {
  setObjectName("VisLogin");
  setWindowTitle(QString::fromStdString(SelfText(st::SignIn)));
  setMinimumSize(327, 201);
  auto* box = new QVBoxLayout(this);
  LogoLogin = new TClickableImage(this);
  LogoLogin->setObjectName("LogoLogin");
  QPixmap logo(200, 55);
  logo.fill(Qt::transparent);
  {
    QPainter p(&logo);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor(0x00, 0x9E, 0xBD));
    p.setPen(Qt::NoPen);
    p.drawRoundedRect(QRectF(2, 8, 40, 40), 10, 10);
  }
  LogoLogin->setPixmap(logo);
  LogoLogin->setAlignment(Qt::AlignCenter);
  // OnLogoClick is looked up at the click, so it may be set after construction or left empty.
  LogoLogin->OnClick = [this] {
    if (OnLogoClick) OnLogoClick();
  };
  box->addWidget(LogoLogin);
  WarningPanel = new QWidget(this);
  WarningPanel->setObjectName("WarningPanel");
  auto* warn = new QHBoxLayout(WarningPanel);
  warn->setContentsMargins(0, 0, 0, 0);
  WarningText = new QLabel(QString::fromStdString(SelfText(st::WrongPasswordOrLogin)), WarningPanel);
  WarningText->setObjectName("WarningText");
  // Login errors come from the service: plain text only.
  WarningText->setTextFormat(Qt::PlainText);
  WarningText->setWordWrap(true);
  WarningText->setStyleSheet("color: red");
  warn->addWidget(WarningText, 1);
  WarningPanel->hide();
  box->addWidget(WarningPanel);
  auto* form = new QFormLayout();
  EdUsername = new QLineEdit(this);
  EdUsername->setObjectName("EdUsername");
  EdUsername->setMinimumWidth(120);
  EdPassword = new QLineEdit(this);
  EdPassword->setObjectName("EdPassword");
  EdPassword->setEchoMode(QLineEdit::Password);
  EdPassword->setMinimumWidth(120);
  form->addRow(QString::fromStdString(SelfText(st::LoginLabel)), EdUsername);
  form->addRow(QString::fromStdString(SelfText(st::PasswordLabel)), EdPassword);
  box->addLayout(form);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  ButOk = new QPushButton(QString::fromStdString(SelfText(st::Ok)), this);
  ButOk->setObjectName("ButOk");
  // Return in either field presses this button.
  ButOk->setDefault(true);
  ButCancel = new QPushButton(QString::fromStdString(SelfText(st::Cancel)), this);
  ButCancel->setObjectName("ButCancel");
  buttons->addWidget(ButOk);
  buttons->addWidget(ButCancel);
  box->addLayout(buttons);
  connect(ButOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(ButCancel, &QPushButton::clicked, this, &QDialog::reject);
}

// A non-empty text replaces the default wrong-password wording before the row appears.
void TVisLogin::SetLoginErrorText(const std::string& text) {
  if (text.empty()) return;
  WarningText->setText(QString::fromStdString(text));
  WarningPanel->show();
}

// The focus goes to the first field still to be filled: a user name set before showing sends it
// straight to the password.
void TVisLogin::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  if (!EdUsername->text().isEmpty()) EdPassword->setFocus();
  else EdUsername->setFocus();
}

}  // namespace zarn
