// Decoding of taxi driver records by offset; stateless, any thread.
#include "dataserver/storage/tagTaxiDriverRecord.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dataserver/core/ByteOrder.h"
#include "dataserver/core/TextTimeConversions.h"

namespace {

// The text of a field of `size` bytes: up to its NUL or the field's end.
std::string FieldText(const uint8_t* field, size_t size) {
  const char* text = reinterpret_cast<const char*>(field);
  return std::string(text, strnlen(text, size));
}

// "yyyy-mm-dd hh:mi" of a BCD date YY MM DD and a BCD time hh mm.
std::string MinuteText(const uint8_t* date, const uint8_t* time) {
  char text[40];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d", 2000 + BcdByte(date[0]),
                BcdByte(date[1]), BcdByte(date[2]), BcdByte(time[0]), BcdByte(time[1]));
  return text;
}

}  // namespace

float BcdDecimal(const uint8_t* bcd, size_t bytes) {
  // Every nibble one number, as the terminal's fields are printed.
  int d[6] = {};
  for (size_t i = 0; i < bytes && i < 3; ++i) {
    d[2 * i] = bcd[i] >> 4;
    d[2 * i + 1] = bcd[i] & 0x0F;
  }
  char text[32];
  if (bytes >= 3) {
    std::snprintf(text, sizeof(text), "%d%d%d%d%d.%d", d[0], d[1], d[2], d[3], d[4], d[5]);
  } else {
    std::snprintf(text, sizeof(text), "%d%d%d.%d", d[0], d[1], d[2], d[3]);
  }
  return static_cast<float>(std::atof(text));
}

bool tagTaxiDriverRecord::Read(const uint8_t* data, size_t size) {
  if (data == nullptr || size < COMMON_SIZE) return false;
  // Bodies are read from a copy padded with zeros up to the furthest field
  // and one byte beyond the record, so every text ends within it.
  std::vector<uint8_t> padded((size > BODY_END ? size : BODY_END) + 1, 0);
  std::memcpy(padded.data(), data, size);
  const uint8_t* r = padded.data();

  *this = tagTaxiDriverRecord();
  position.Read(r, tagJT808Position::SIZE);
  mileageValue = ReadLE32(r + 88);
  fuelValue = ReadLE16(r + 92);
  name = FieldText(r + 94, 90);
  tel = FieldText(r + 184, 255);
  certificateCode = FieldText(r + 439, 510);
  msgId = ReadLE32(r + 949);

  switch (msgId) {
    case TAXI_MSG_SIGN_IN:
      bootTime = FieldText(r + 953, size - COMMON_SIZE);
      break;
    case TAXI_MSG_SIGN_OUT:
      bootTime = FieldText(r + 973, 32);
      closeTime = FieldText(r + 1005, 40);
      shiftTrains = static_cast<int32_t>(ReadLE32(r + 1045));
      totalMoney = ReadLEFloat(r + 1081);
      mileageFromLastSignOut = ReadLEFloat(r + 1093);
      break;
    case TAXI_MSG_OPERATION:
      pickUp.Read(r + 953, tagJT808Position::SIZE);
      dropOff.Read(r + 1041, tagJT808Position::SIZE);
      operationId = ReadLE32(r + 1129);
      commentId = ReadLE32(r + 1133);
      commentSel = r[1137];
      orderId = ReadLE32(r + 1140);
      companyLicense = FieldText(r + 1150, 15);
      tripCertificateCode = FieldText(r + 1166, 18);
      std::memcpy(getOn, r + 1185, sizeof(getOn));
      std::memcpy(getOff, r + 1190, sizeof(getOff));
      cntMileage = BcdDecimal(r + 1192, 3);
      emptyMileage = BcdDecimal(r + 1195, 2);
      extraCost = BcdDecimal(r + 1197, 3);
      std::memcpy(waitTime, r + 1200, sizeof(waitTime));
      cost = BcdDecimal(r + 1202, 3);
      trips = ReadLE32(r + 1205);
      tradeType = r[1209];
      break;
    default:
      break;
  }
  return true;
}

const tagJT808Position& tagTaxiDriverRecord::DocumentPosition() const {
  return msgId == TAXI_MSG_OPERATION ? dropOff : position;
}

std::string tagTaxiDriverRecord::TimeGetOnText() const { return MinuteText(getOn, getOn + 3); }

std::string tagTaxiDriverRecord::TimeGetOffText() const { return MinuteText(getOn, getOff); }

std::string tagTaxiDriverRecord::TimeWaitText() const {
  char text[16];
  std::snprintf(text, sizeof(text), "%02d:%02d", BcdByte(waitTime[0]), BcdByte(waitTime[1]));
  return text;
}
