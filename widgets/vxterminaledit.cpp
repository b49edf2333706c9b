#include <vxcommlib/widgets/vxterminaledit.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QTextCursor>

namespace vx {
namespace {

constexpr char16_t kBackspace = 8;
constexpr char16_t kCr = 13;
constexpr char16_t kLf = 10;
constexpr char16_t kTab = 9;
constexpr char16_t kDelete = 0x7F;

// The character a key press types, as a terminal sees it; 0 for keys that only
// edit or move (arrows, Delete), which the edit keeps to itself.
char16_t TypedChar(const QKeyEvent& key) {
  const int code = key.key();
  // Ctrl with a letter is the control character, whatever text the platform gives.
  if ((key.modifiers() & Qt::ControlModifier) && code >= Qt::Key_A && code <= Qt::Key_Z)
    return static_cast<char16_t>(code - Qt::Key_A + 1);
  const QString text = key.text();
  if (text.size() != 1) return 0;
  const char16_t c = text.at(0).unicode();
  return c == kDelete ? 0 : c;
}

}  // namespace

TerminalEdit::TerminalEdit(QPlainTextEdit* edit)
    : QObject(edit), TvxTerminal(nullptr), edit_(edit) {
  edit->installEventFilter(this);
  // The mouse reaches the edit's viewport, not the edit.
  edit->viewport()->installEventFilter(this);
}

bool TerminalEdit::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonDblClick && watched == edit_->viewport()) {
    emit DoubleClicked();
    return false;
  }
  if (event->type() != QEvent::KeyPress || watched != edit_) return false;
  const char16_t typed = TypedChar(*static_cast<QKeyEvent*>(event));
  if (typed == 0) return false;
  // Ctrl with a letter types its control character here, never an edit shortcut:
  // Ctrl-Z ends an SMS text instead of undoing the screen.
  if (typed < 0x20 && typed != kCr && typed != kBackspace && typed != kTab) {
    TypeChar(typed);
    return true;
  }
  // Shown keys are left to the edit, which knows how to show them.
  return !KeyTyped(typed);
}

void TerminalEdit::TypeChar(char16_t Key) {
  if (KeyTyped(Key)) Show(Key);
}

void TerminalEdit::Show(char16_t Key) {
  if (Key == kBackspace) {
    QTextCursor cursor = edit_->textCursor();
    cursor.deletePreviousChar();
    edit_->setTextCursor(cursor);
    afterCr_ = false;
    return;
  }
  Insert(QString(QChar(Key)));
}

void TerminalEdit::InsertText(std::string_view bytes) {
  Insert(QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size())));
}

void TerminalEdit::Insert(const QString& text) {
  QString shown;
  shown.reserve(text.size());
  for (const QChar ch : text) {
    const char16_t c = ch.unicode();
    const bool lfOfCrLf = c == kLf && afterCr_;
    afterCr_ = c == kCr;
    if (c == kCr || c == kLf) {
      if (!lfOfCrLf) shown += QChar(kLf);
    } else if (c >= 0x20 || c == kTab) {
      shown += ch;
    }
  }
  if (shown.isEmpty()) return;
  QTextCursor cursor = edit_->textCursor();
  cursor.insertText(shown);
  edit_->setTextCursor(cursor);
  edit_->ensureCursorVisible();
}

QString TerminalEdit::PasteText(QString clipboard) {
  for (const auto& [code, ch] : {std::pair{QStringLiteral("\\1Ah"), QChar(26)},
                                 std::pair{QStringLiteral("\\0Dh"), QChar(kCr)}}) {
    const qsizetype at = clipboard.indexOf(code);
    if (at >= 0) clipboard.replace(at, code.size(), ch);
  }
  return clipboard;
}

void TerminalEdit::PasteClipboard() {
  const QString text = PasteText(QGuiApplication::clipboard()->text());
  for (const QChar ch : text) TypeChar(ch.unicode());
}

}  // namespace vx
