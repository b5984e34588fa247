/*
 * Tests ZRA_Message, an ACE_Message_Block that also carries a message code, a creation time and a
 * typed payload that is read back with boost::any_cast semantics. A message is built either with
 * an 8-byte block of its own or over a caller's block, whose data it then shares by reference
 * count. clone shares that data block too, and moves the payload into the copy. swapPayload moves
 * it back. The last test checks that the shared count stays exact when several threads build and
 * drop messages over one block.
 */
#include "ZRA_Message.h"

#include <gtest/gtest.h>

#include <ace/OS_NS_sys_time.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A message constructed without a code reports 255.
TEST(Message, ConstructedOnlyCarriesNoCode) {
  ZRA_Message message;
  EXPECT_EQ(message.getMessageCode(), 255);
}

TEST(Message, BuildWithCodeHasAnEmptyAlignedBlockOfItsOwn) {
  // The two clock readings bracket the creation time that build stamps.
  ACE_Time_Value before = ACE_OS::gettimeofday();
  ZRA_Message::Type message = ZRA_Message::build(42);
  ACE_Time_Value after = ACE_OS::gettimeofday();

  EXPECT_EQ(message->getMessageCode(), 42);
  // The capacity is 8 bytes, but nothing is written yet, so the read and write pointers coincide.
  EXPECT_EQ(message->size(), 8U);
  EXPECT_EQ(message->length(), 0U);
  EXPECT_EQ(message->rd_ptr(), message->wr_ptr());
  EXPECT_EQ(reinterpret_cast<uintptr_t>(message->rd_ptr()) % 8, 0U);
  // A fresh message already holds an int payload of 0. The clone test relies on this: after clone,
  // the source throws even for int.
  EXPECT_EQ(message->getPayload<int>(), 0);
  EXPECT_LE(before, message->getCreationTime());
  EXPECT_LE(message->getCreationTime(), after);

  message->setMessageCode(7);
  EXPECT_EQ(message->getMessageCode(), 7);
}

TEST(Message, BuildOverABlockSharesItsDataAndPositions) {
  ACE_Message_Block* block = new ACE_Message_Block(64);
  // 13 bytes are written, and the read pointer skips the 6 of "header", so the message sees length
  // 13 - 6 = 7, "payload".
  block->copy("headerpayload", 13);
  block->rd_ptr(6);
  ZRA_Message::Type message = ZRA_Message::build(ZRA_Message::DATA, *block);

  EXPECT_EQ(message->getMessageCode(), ZRA_Message::DATA);
  EXPECT_EQ(message->base(), block->base()) << "the data is shared, not copied";
  EXPECT_EQ(message->size(), 64U);
  EXPECT_EQ(std::string(message->rd_ptr(), message->length()), "payload");
  // Two references: the caller's block and the message.
  EXPECT_EQ(message->data_block()->reference_count(), 2);

  block->release();  // the caller's own reference
  // Once the caller releases its block, the message alone keeps the data alive.
  EXPECT_EQ(message->data_block()->reference_count(), 1);
  EXPECT_EQ(std::string(message->rd_ptr(), message->length()), "payload");
}

TEST(Message, CloneSharesTheBlockAndTakesThePayload) {
  ZRA_Message::Type message = ZRA_Message::build(9);
  // Advancing the write pointer makes the equal positions in the clone a real check, not two
  // zeros.
  message->wr_ptr(3);
  auto value = std::make_shared<std::string>("producer's value");
  message->setPayload(value);

  std::unique_ptr<ZRA_Message> copy(message->clone());

  EXPECT_EQ(copy->getMessageCode(), 9);
  EXPECT_EQ(copy->getCreationTime(), message->getCreationTime());
  EXPECT_EQ(copy->base(), message->base());
  EXPECT_EQ(copy->rd_ptr(), message->rd_ptr());
  EXPECT_EQ(copy->wr_ptr(), message->wr_ptr());
  EXPECT_EQ(copy->data_block()->reference_count(), 2);
  EXPECT_EQ(*copy->getPayload<std::shared_ptr<std::string>>(), "producer's value");
  // The count is 2 because the source message no longer holds a reference.
  EXPECT_EQ(value.use_count(), 2) << "moved, not copied: the test's pointer and the clone's";
  EXPECT_THROW(message->getPayload<std::shared_ptr<std::string>>(), boost::bad_any_cast);
  EXPECT_THROW(message->getPayload<int>(), boost::bad_any_cast);
}

TEST(Message, PayloadOfAnotherTypeRaisesBadAnyCast) {
  ZRA_Message::Type message = ZRA_Message::build(1);
  message->setPayload(std::string("text"));
  EXPECT_THROW(message->getPayload<int>(), boost::bad_any_cast);
  EXPECT_EQ(message->getPayload<std::string>(), "text");
}

TEST(Message, SwapPayloadGivesThePayloadBack) {
  ZRA_Message::Type message = ZRA_Message::build(1);
  message->setPayload(std::string("kept"));
  std::unique_ptr<ZRA_Message> copy(message->clone());
  // The clone took the payload, and swapPayload returns it to the source.
  message->swapPayload(*copy);
  EXPECT_EQ(message->getPayload<std::string>(), "kept");
}

// Producers and receiving task threads build, clone and drop messages over one
// data block at the same time: its reference count must stay exact (a lost
// update frees the block under a live message or leaks it).
TEST(Message, SharedBlockCountStaysExactAcrossThreads) {
  // The block starts with its own reference, and first adds one, so the count should end at 2.
  ACE_Message_Block* block = new ACE_Message_Block(64);
  ZRA_Message::Type first = ZRA_Message::build(1, *block);
  std::vector<std::thread> threads;
  // Each iteration adds two references (build and clone) and drops both. 4 threads × 50000
  // iterations must net to zero.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([block] {
      for (int i = 0; i < 50000; ++i) {
        ZRA_Message::Type message = ZRA_Message::build(2, *block);
        std::unique_ptr<ZRA_Message> copy(message->clone());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(block->data_block()->reference_count(), 2);
  first.reset();
  EXPECT_EQ(block->data_block()->reference_count(), 1);
  block->release();
}
