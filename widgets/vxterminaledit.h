// The terminal of a device on a plain text edit: keys typed into the edit go to
// the device (shown or not, as the device's terminal usage says), received bytes
// appear at the caret. The adapter lives as long as its edit: it is the edit's
// child, and a device it was attached to forgets it when it goes. Main thread only.
#pragma once

#include <QObject>
#include <QPlainTextEdit>
#include <QString>

#include <vxcommlib/framework/vxclasses.h>

namespace vx {

class TerminalEdit : public QObject, public TvxTerminal {
  Q_OBJECT

 public:
  explicit TerminalEdit(QPlainTextEdit* edit);

  QPlainTextEdit* Edit() const { return edit_; }

  void InsertText(std::string_view bytes) override;
  // Goes through the device like a typed key, so a device on the terminal sends it.
  void TypeChar(char16_t Key) override;
  // Types the clipboard's text, with its first "\1Ah" as Ctrl-Z and its first
  // "\0Dh" as a carriage return (see PasteText).
  void PasteClipboard();
  // The clipboard text as it is typed: a way to give a terminal the two control
  // characters a text clipboard cannot hold well.
  static QString PasteText(QString clipboard);

 signals:
  void DoubleClicked();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // Shows what the edit would show for the character typed.
  void Show(char16_t Key);
  void Insert(const QString& text);

  QPlainTextEdit* edit_;
  // A line break came as CR: the LF that usually follows it breaks no second line,
  // also when it arrives with the next bytes.
  bool afterCr_ = false;
};

}  // namespace vx
