// The phone book as the GSM component keeps it: one device list (SIM, phone,
// call lists) as records, and the text file a list is saved to and loaded
// from. Plain objects of the main thread; no device is involved here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <vxcommlib/platform/vxdatetime.h>

class TvxGsm;

namespace vx::gsm {

// A phone book file is refused beyond these: far above what any device's list
// fills, low enough that a wrong file (a device, an image) is refused at once.
// A saved value fits a line twice over, so that what was read saves and reads back.
constexpr size_t kPhoneBookFileMaxBytes = size_t{4} << 20;
constexpr size_t kPhoneBookFileMaxLineBytes = 4096;
constexpr size_t kPhoneBookFileMaxValueBytes = 1000;

// Why a phone book file was refused: the line (from 1; 0 for the file as a
// whole) and a reason for a sentence. An empty reason: nothing was wrong.
struct PhoneBookFileFault {
  int32_t line = 0;
  std::string reason;
};

}  // namespace vx::gsm

enum TvxPhoneBookType {
  pltMem,
  pltSim,
  pltDialed,
  pltReceived,
  pltMissed,
  pltFixedSim,
  pltUnknown
};

// The kind of number, taken from a caption suffix such as "/M".
enum TvxPhoneRecordType { prtUnknown, prtHome, prtWork, prtMobile, prtFax, prtOther };

class TvxPhoneRecord {
 public:
  virtual ~TvxPhoneRecord() = default;

  // Copies everything but the index; a null source changes nothing.
  void Assign(const TvxPhoneRecord* aSource);
  // Whole-text wildcard match ("*" any run, "?" one character) of the number
  // and then the caption; an empty pattern matches nothing.
  bool IsMatchPattern(std::u16string_view aPattern, bool flCaseSens, bool flPhone,
                      bool flCaption) const;

  int32_t Index() const { return fIndex; }
  const std::u16string& Phone() const { return fPhone; }
  void SetPhone(std::u16string Value) { fPhone = std::move(Value); }
  const std::u16string& Caption() const { return fCaption; }
  void SetCaption(std::u16string Value) { fCaption = std::move(Value); }
  TDateTime DateTime() const { return fDateTime; }
  TvxPhoneBookType ItemType() const { return fType; }
  void SetItemType(TvxPhoneBookType Value) { fType = Value; }
  TvxPhoneRecordType PhoneType() const { return fPhoneType; }

 private:
  friend class TvxPhoneBook;
  // Reading a list from the device sets the time stamps of call lists.
  friend class TvxGsm;

  int32_t fIndex = 0;
  std::u16string fCaption;
  std::u16string fPhone;
  TvxPhoneBookType fType = pltMem;
  TDateTime fDateTime = 0;
  TvxPhoneRecordType fPhoneType = prtUnknown;
};

class TvxPhoneBook {
 public:
  TvxPhoneBook() = default;
  TvxPhoneBook(const TvxPhoneBook&) = delete;
  TvxPhoneBook& operator=(const TvxPhoneBook&) = delete;
  virtual ~TvxPhoneBook() = default;

  // A new record of this list. aIndex -1 asks for a free location number: the
  // record then goes where that number belongs and counts as one more used
  // location; any other index is appended as it is. A caption ending in
  // "/H", "/W", "/M", "/F" or "/O" gives the record that kind and loses the suffix.
  TvxPhoneRecord* AddRecord(int32_t aIndex, std::u16string aPhone, std::u16string aCaption);
  // Frees the record at list position Index (out of range: nothing); Used stays.
  void Delete(int32_t Index);
  void DeleteRecord(const TvxPhoneRecord* aRec);
  // Frees every record; the counters, Valid and TypeList stay.
  virtual void Clear();
  // Copies the records and the counters (not Valid); a null source changes nothing.
  void Assign(const TvxPhoneBook* aSource);
  // The highest free number of the first gap in the (ascending) location
  // numbers, or the number after the last; aListIndex is where it belongs.
  int32_t GetFirstAvailableIndex(int32_t& aListIndex) const;

  // The file: UTF-8 with a byte-order mark, one `index,type,"number","caption"`
  // line per record. A file that cannot be written is left as far as it got;
  // one that cannot be read or is refused leaves the book unchanged. Neither
  // is reported.
  virtual void SaveToFile(const std::string& aFileName) const;
  virtual void LoadFromFile(const std::string& aFileName);
  // The same on the bytes of such a file. Read are UTF-8 (with or without the
  // mark) and UTF-16 with its mark; blank lines are passed over. The whole
  // file is refused, the book left unchanged, at the first line that is not
  // text in its encoding, is too long, has an index that is no location number
  // (1 to 65535, or -1 for the first free one, while one is left), a list
  // that is none of the types, or a value too long; and when it is larger
  // than the file limit.
  std::string SaveToText() const;
  vx::gsm::PhoneBookFileFault LoadFromText(std::string_view bytes);

  int32_t Count() const { return static_cast<int32_t>(fItems.size()); }
  // The record at list position Index; null when out of range.
  TvxPhoneRecord* GetPhoneItem(int32_t Index) const;
  int32_t Total() const { return fTotal; }
  int32_t Used() const { return fUsed; }
  int32_t MaxNumberLength() const { return fMaxNumLen; }
  void SetMaxNumberLength(int32_t Value) { fMaxNumLen = Value; }
  int32_t MaxCaptionLength() const { return fMaxTxtLen; }
  void SetMaxCaptionLength(int32_t Value) { fMaxTxtLen = Value; }
  bool Valid() const { return fValid; }
  void SetValid(bool Value) { fValid = Value; }
  TvxPhoneBookType TypeList() const { return fType; }
  void SetTypeList(TvxPhoneBookType Value) { fType = Value; }

 private:
  // The device's memory replies set the counters.
  friend class TvxGsm;

  std::vector<std::unique_ptr<TvxPhoneRecord>> fItems;
  int32_t fUsed = 0;
  int32_t fTotal = 0;
  int32_t fMaxNumLen = 0;
  int32_t fMaxTxtLen = 0;
  bool fValid = false;
  TvxPhoneBookType fType = pltMem;
};

namespace vx::gsm {

// The caption suffix of a kind ("/M" for prtMobile), empty for prtUnknown.
std::u16string_view PhoneKindSuffix(TvxPhoneRecordType kind);

// The four fields of a phone book file line: separated by commas outside
// double quotes and parentheses, the grouping characters dropped, the text
// outside quotes trimmed of blanks and control characters; inside quotes a
// doubled quote stands for one. Missing fields are empty.
struct PhoneBookFileFields {
  std::string index, type, phone, caption;
};
PhoneBookFileFields SplitPhoneBookFileLine(std::string_view line);

// The bytes of a file, at most one more than kPhoneBookFileMaxBytes: enough to
// tell a file over the limit, without reading on through an endless device.
// False when it cannot be opened or read (a folder among them).
bool ReadPhoneBookFileBytes(const std::string& path, std::string& bytes);

}  // namespace vx::gsm
