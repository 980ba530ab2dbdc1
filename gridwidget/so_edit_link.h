// The in-place editor of a grid cell: an edit box over the cell that stores
// its trimmed text into the row as a JSON string (an empty text as null).
#pragma once

#include <QLineEdit>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <optional>
#include <string>

class QWidget;

namespace zarn {

class TSOGrid;

// One visual control behind a value: its text trimmed, or nullopt when empty.
class TSOGridControl {
 public:
  virtual ~TSOGridControl() = default;
  virtual std::optional<std::string> Value() const = 0;
  virtual void SetValue(const QString& text) = 0;
  virtual void SetReadOnly(bool on) = 0;
  virtual QWidget* Widget() const = 0;
  QRect Bounds() const;
  void SetBounds(const QRect& r);
  void Show();
  void Hide();
  void Focus();
};

class TSOGridEditControl : public TSOGridControl {
 public:
  explicit TSOGridEditControl(QWidget* parent);
  ~TSOGridEditControl() override;
  std::optional<std::string> Value() const override;
  void SetValue(const QString& text) override;
  void SetReadOnly(bool on) override;
  QWidget* Widget() const override;
  QLineEdit* Edit() const { return edit_; }

 private:
  QPointer<QLineEdit> edit_;
};

class TSOStringEditLink : public QObject {
  Q_OBJECT
 public:
  explicit TSOStringEditLink(TSOGrid* grid);
  ~TSOStringEditLink() override;

  bool PrepareEdit(int node, int column);
  bool BeginEdit();
  bool CancelEdit();
  // Validates and stores; the editor closes in every case.
  bool EndEdit();
  QRect GetBounds() const;
  void SetBounds(const QRect& r);

  int Node() const { return node_; }
  int Column() const { return column_; }
  TSOGridEditControl* Control() const { return control_.get(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Close();

  TSOGrid* grid_;
  int node_ = -1;
  int column_ = -1;
  std::unique_ptr<TSOGridEditControl> control_;
  bool done_ = false;
};

}  // namespace zarn
