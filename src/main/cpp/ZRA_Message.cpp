#include "ZRA_Message.h"

#include <ace/Lock_Adapter_T.h>
#include <ace/OS_Memory.h>
#include <ace/OS_NS_sys_time.h>
#include <ace/Thread_Mutex.h>

namespace {

const size_t CODE_ONLY_BLOCK_SIZE = 8;
const unsigned int DATA_ALIGNMENT = 8;

// A producer and the receiving task's thread drop their messages over the
// same data block concurrently: the block's reference count needs a lock.
// Never destroyed, so a message released during exit still finds it.
ACE_Lock* sharedBlockLock() {
  static ACE_Lock* lock = new ACE_Lock_Adapter<ACE_Thread_Mutex>();
  return lock;
}

}  // namespace

ZRA_Message::ZRA_Message() : ZRA_Message(static_cast<size_t>(0)) {}

ZRA_Message::ZRA_Message(size_t size)
    : ACE_Message_Block(size, MB_DATA, nullptr, nullptr, nullptr, sharedBlockLock()), m_messageCode(NO_CODE) {}

ZRA_Message::ZRA_Message(ACE_Data_Block* shared) : ACE_Message_Block(shared), m_messageCode(NO_CODE) {}

ZRA_Message::Type ZRA_Message::build(ACE_UINT8 code) {
  Type message(new ZRA_Message(CODE_ONLY_BLOCK_SIZE));
  char* start = ACE_ptr_align_binary(message->base(), DATA_ALIGNMENT);
  message->rd_ptr(start);
  message->wr_ptr(start);
  message->m_messageCode = code;
  message->m_any = 0;
  message->m_creation_time = ACE_OS::gettimeofday();
  return message;
}

ZRA_Message::Type ZRA_Message::build(ACE_UINT8 code, const ACE_Message_Block& block) {
  ACE_Data_Block* data = block.data_block();
  if (data->locking_strategy() == nullptr) data->locking_strategy(sharedBlockLock());
  Type message(new ZRA_Message(data->duplicate()));
  message->rd_ptr(block.rd_ptr());
  message->wr_ptr(block.wr_ptr());
  message->m_messageCode = code;
  message->m_any = 0;
  message->m_creation_time = ACE_OS::gettimeofday();
  return message;
}

ZRA_Message* ZRA_Message::clone() {
  ZRA_Message* copy = new ZRA_Message(data_block()->duplicate());
  copy->rd_ptr(rd_ptr());
  copy->wr_ptr(wr_ptr());
  copy->m_messageCode = m_messageCode;
  copy->m_creation_time = m_creation_time;
  copy->m_any.swap(m_any);  // ours is empty now
  return copy;
}
