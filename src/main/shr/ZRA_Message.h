// The unit of work that tasks post to each other: an ACE message block with an
// 8-bit code, its creation time and a payload of any type. The receiving task
// owns the meaning of its codes; an empty ZRA_Message::Type is a timer tick.
#ifndef ZRA_MESSAGE_H
#define ZRA_MESSAGE_H

#include <ace/Basic_Types.h>
#include <ace/Message_Block.h>
#include <ace/Time_Value.h>

#include <boost/any.hpp>
#include <boost/noncopyable.hpp>
#include <memory>
#include <utility>

class ZRA_Message : public ACE_Message_Block, private boost::noncopyable {
 public:
  typedef std::shared_ptr<ZRA_Message> Type;

  // Codes of the stream reporter's queue and types of the stream's send.
  enum MsgType { CONTROL = 1, DATA = 2, READY = 3 };

  static constexpr ACE_UINT8 NO_CODE = 255;

  // A message with an empty block and the code NO_CODE; use build().
  ZRA_Message();
  ~ZRA_Message() override = default;

  // A message with an 8-byte block of its own and no data in it.
  static Type build(ACE_UINT8 code);
  // A message over the data of `block` (shared, not copied) with its read and
  // write positions; the caller still releases its own block.
  static Type build(ACE_UINT8 code, const ACE_Message_Block& block);

  // A new message, owned by the caller, sharing this one's data block, code,
  // creation time and positions. The payload moves to the new message.
  virtual ZRA_Message* clone();

  ACE_UINT8 getMessageCode() const { return m_messageCode; }
  void setMessageCode(ACE_UINT8 code) { m_messageCode = code; }
  const ACE_Time_Value& getCreationTime() const { return m_creation_time; }

  // Moves an rvalue in; an lvalue is copied and stays the caller's.
  template <class T>
  void setPayload(T&& value) {
    m_any = std::forward<T>(value);
  }

  // Raises boost::bad_any_cast when the payload holds another type.
  template <class T>
  T& getPayload() {
    return boost::any_cast<T&>(m_any);
  }

  // Gives a payload back to the message it was cloned from, when a queue
  // refused the clone.
  void swapPayload(ZRA_Message& other) { m_any.swap(other.m_any); }

 private:
  explicit ZRA_Message(size_t size);
  explicit ZRA_Message(ACE_Data_Block* shared);

  ACE_UINT8 m_messageCode;
  ACE_Time_Value m_creation_time;
  boost::any m_any;
};

#endif
