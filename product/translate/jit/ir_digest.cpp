/*
 * Turns an LLVM function and its compile target into stable identities for generated code. A
 * feeder numbers the function's values and blocks, then walks it in layout order and writes types,
 * flags and operands as a tagged byte stream into a RecipeHasher; the target's description
 * follows, and the result is a SHA-256 digest. A second, shorter fingerprint runs SipHash-1-3
 * twice over that digest together with the names, ids and host addresses of the Jit's symbols. The
 * digest thus speaks for the code and its target, while the fingerprint also ties it to the
 * addresses one Jit resolves to.
 */
#include "translate/jit/ir_digest.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <llvm/ADT/DenseMap.h>
#include <llvm/IR/Constants.h>
#include <llvm/IR/Function.h>
#include <llvm/IR/GlobalVariable.h>
#include <llvm/IR/InlineAsm.h>
#include <llvm/IR/Instructions.h>
#include <llvm/IR/Operator.h>

#include "translate/jit/jit_state.hpp"

namespace quimbo::translate {

namespace {

// Operand tags of the feed.
enum : uint64_t {
  // The tags are part of the hashed bytes: kArgument is 1 and kNone is 19, and inserting or
  // reordering one shifts those after it and so changes the digests of functions that use them.
  kArgument = 1, kInstruction, kBlock, kFunction, kSelf, kGlobalVariable, kConstInt, kConstFp,
  kNull, kUndef, kPoison, kZero, kDataSequential, kAggregate, kExpr, kAsm, kMetadata, kOther,
  kNone,
};

// Writes one function into a hasher. It holds references to both, so the function must outlive the
// feeder and stay unchanged between the numbering in the constructor and run().
class Feeder {
 public:
  // Numbering happens before anything is written because a phi can name an instruction, and a
  // branch a block, that comes later in the layout. Arguments and instructions both count from 0
  // in the same map; the operand's tag tells argument 0 from instruction 0. Value names and
  // pointer values stay out, so two builds of the same function number alike.
  Feeder(const llvm::Function& fn, RecipeHasher& out) : fn_(fn), out_(out) {
    uint32_t n = 0;
    for (const llvm::Argument& a : fn.args()) values_[&a] = n++;
    n = 0;
    uint32_t b = 0;
    for (const llvm::BasicBlock& bb : fn) {
      blocks_[&bb] = b++;
      for (const llvm::Instruction& i : bb) values_[&i] = n++;
    }
  }

  void run() {
    // The signature, calling convention and attributes.
    type(fn_.getFunctionType());
    out_.u32(fn_.getCallingConv());
    attributes(fn_.getAttributes());
    // Blocks in layout order, each with its instructions in order.
    out_.u64(fn_.size());
    for (const llvm::BasicBlock& bb : fn_) {
      // The instruction count ahead of each block makes the block boundaries part of the stream:
      // splitting a block changes the digest even where the instructions stay the same.
      out_.u64(bb.size());
      for (const llvm::Instruction& i : bb) instruction(i);
    }
  }

 private:
  void attributes(const llvm::AttributeList& list) {
    // The count and the index bind each set to its place, so the same attribute on the return
    // value and on a parameter hashes differently.
    out_.u64(list.getNumAttrSets());
    for (unsigned i : list.indexes()) {
      out_.u32(i);
      out_.text(list.getAttributes(i).getAsString());
    }
  }

  // Writes a type by structure, recursing into its elements: a vector of four i32 gives its type
  // id, 4, then the id and width of i32. The ids are LLVM's own enumerators, so a release that
  // renumbers them changes the digests. Types without parameters, such as float or void, are
  // complete with the id alone.
  void type(const llvm::Type* t) {
    out_.u64(t->getTypeID());
    switch (t->getTypeID()) {
      case llvm::Type::IntegerTyID: out_.u32(t->getIntegerBitWidth()); break;
      case llvm::Type::PointerTyID: out_.u32(t->getPointerAddressSpace()); break;
      case llvm::Type::ArrayTyID:
        out_.u64(t->getArrayNumElements());
        type(t->getArrayElementType());
        break;
      case llvm::Type::FixedVectorTyID:
      case llvm::Type::ScalableVectorTyID: {
        const auto* v = llvm::cast<llvm::VectorType>(t);
        // A fixed and a scalable vector with the same minimum count differ by the type id already
        // written.
        out_.u64(v->getElementCount().getKnownMinValue());
        type(v->getElementType());
        break;
      }
      case llvm::Type::StructTyID: {
        const auto* s = llvm::cast<llvm::StructType>(t);
        // Packing changes field offsets, so two structs with equal elements may still lay out
        // differently.
        out_.u8(s->isPacked() ? 1 : 0);
        out_.u64(s->getNumElements());
        for (const llvm::Type* e : s->elements()) type(e);
        break;
      }
      case llvm::Type::FunctionTyID: {
        const auto* f = llvm::cast<llvm::FunctionType>(t);
        type(f->getReturnType());
        out_.u64(f->getNumParams());
        for (const llvm::Type* p : f->params()) type(p);
        out_.u8(f->isVarArg() ? 1 : 0);
        break;
      }
      default: break;
    }
  }

  void apint(const llvm::APInt& v) {
    // The width comes first and settles how many 64-bit words follow: an i1 has one, an i128 two,
    // the low word first.
    out_.u32(v.getBitWidth());
    for (unsigned w = 0; w < v.getNumWords(); ++w) out_.u64(v.getRawData()[w]);
  }

  // Writes a tag, then what identifies the value. Instructions and arguments go in by number,
  // which ends the recursion there; constants are written out in full, nested ones through further
  // calls. The order of the tests matters where one LLVM class derives from another.
  void operand(const llvm::Value* v) {
    if (v == nullptr) {
      out_.u64(kNone);
      return;
    }
    if (const auto* a = llvm::dyn_cast<llvm::Argument>(v)) {
      out_.u64(kArgument);
      out_.u32(values_.lookup(a));
    } else if (const auto* i = llvm::dyn_cast<llvm::Instruction>(v)) {
      out_.u64(kInstruction);
      out_.u32(values_.lookup(i));
    } else if (const auto* b = llvm::dyn_cast<llvm::BasicBlock>(v)) {
      out_.u64(kBlock);
      out_.u32(blocks_.lookup(b));
    } else if (const auto* f = llvm::dyn_cast<llvm::Function>(v)) {
      // Callees by name (imports and intrinsics); the function itself by a tag of its own, so
      // that its name stays out.
      if (f == &fn_) {
        out_.u64(kSelf);
      } else {
        out_.u64(kFunction);
        out_.text(f->getName());
        type(f->getFunctionType());
        out_.u8(f->isDeclaration() ? 1 : 0);
      }
    } else if (const auto* g = llvm::dyn_cast<llvm::GlobalVariable>(v)) {
      out_.u64(kGlobalVariable);
      type(g->getValueType());
      out_.u64(g->getLinkage());
      out_.u8(g->isConstant() ? 1 : 0);
      // A global with an initializer is identified by its contents and its name stays out, so a
      // renamed but equal constant gives the same digest.
      if (g->hasInitializer()) {
        out_.u8(1);
        operand(g->getInitializer());
      } else {
        out_.u8(0);
        out_.text(g->getName());  // an external global is named
      }
    } else if (const auto* c = llvm::dyn_cast<llvm::ConstantInt>(v)) {
      out_.u64(kConstInt);
      apint(c->getValue());
    } else if (const auto* c = llvm::dyn_cast<llvm::ConstantFP>(v)) {
      out_.u64(kConstFp);
      type(c->getType());
      // The bit pattern is hashed, not the numeric value, so 0.0 and -0.0 differ and NaN payloads
      // count.
      apint(c->getValueAPF().bitcastToAPInt());
    } else if (llvm::isa<llvm::ConstantPointerNull>(v)) {
      out_.u64(kNull);
      type(v->getType());
    } else if (llvm::isa<llvm::PoisonValue>(v)) {
      out_.u64(kPoison);
      type(v->getType());
    } else if (llvm::isa<llvm::UndefValue>(v)) {
      out_.u64(kUndef);
      type(v->getType());
    } else if (llvm::isa<llvm::ConstantAggregateZero>(v)) {
      out_.u64(kZero);
      type(v->getType());
    } else if (const auto* d = llvm::dyn_cast<llvm::ConstantDataSequential>(v)) {
      out_.u64(kDataSequential);
      type(d->getType());
      llvm::StringRef raw = d->getRawDataValues();
      // The byte length precedes the raw data, which marks where the data ends and the next field
      // begins.
      out_.u64(raw.size());
      out_.bytes(std::string_view(raw.data(), raw.size()));
    } else if (const auto* a = llvm::dyn_cast<llvm::ConstantAggregate>(v)) {
      out_.u64(kAggregate);
      type(a->getType());
      out_.u64(a->getNumOperands());
      for (const llvm::Use& u : a->operands()) operand(u.get());
    } else if (const auto* e = llvm::dyn_cast<llvm::ConstantExpr>(v)) {
      out_.u64(kExpr);
      out_.u32(e->getOpcode());
      type(e->getType());
      if (e->isCompare()) out_.u32(e->getPredicate());
      // The source element type scales the offsets and is not an operand, so the same indices over
      // i8 and i32 would otherwise hash alike.
      if (const auto* gep = llvm::dyn_cast<llvm::GEPOperator>(e)) {
        type(gep->getSourceElementType());
        out_.u8(gep->isInBounds() ? 1 : 0);
      }
      out_.u64(e->getNumOperands());
      for (const llvm::Use& u : e->operands()) operand(u.get());
    } else if (const auto* asm_ = llvm::dyn_cast<llvm::InlineAsm>(v)) {
      out_.u64(kAsm);
      out_.text(asm_->getAsmString());
      out_.text(asm_->getConstraintString());
    } else if (llvm::isa<llvm::MetadataAsValue>(v)) {
      out_.u64(kMetadata);
    } else {
      out_.u64(kOther);
      out_.u32(v->getValueID());
      type(v->getType());
    }
  }

  // Opcode and result type come first and decide which of the optional fields follow, so fields
  // that are skipped for other instructions leave no ambiguity. A property LLVM keeps outside the
  // operand list has to be written here explicitly, or two instructions that differ only in it
  // would share a digest.
  void instruction(const llvm::Instruction& i) {
    out_.u32(i.getOpcode());
    type(i.getType());
    // Flags that change what the generator may do.
    if (const auto* o = llvm::dyn_cast<llvm::OverflowingBinaryOperator>(&i)) {
      // Bit 0 is nuw and bit 1 is nsw, so an add with both writes 3.
      out_.u8(static_cast<uint8_t>((o->hasNoUnsignedWrap() ? 1 : 0) | (o->hasNoSignedWrap() ? 2 : 0)));
    }
    if (const auto* e = llvm::dyn_cast<llvm::PossiblyExactOperator>(&i)) out_.u8(e->isExact() ? 1 : 0);
    if (llvm::isa<llvm::FPMathOperator>(&i)) {
      llvm::FastMathFlags f = i.getFastMathFlags();
      // One bit per flag: nnan with ninf gives 2 | 4 = 6.
      out_.u8(static_cast<uint8_t>(f.allowReassoc() | f.noNaNs() << 1 | f.noInfs() << 2 |
                                   f.noSignedZeros() << 3 | f.allowReciprocal() << 4 |
                                   f.allowContract() << 5 | f.approxFunc() << 6));
    }
    if (const auto* c = llvm::dyn_cast<llvm::CmpInst>(&i)) out_.u32(c->getPredicate());
    if (const auto* l = llvm::dyn_cast<llvm::LoadInst>(&i)) {
      out_.u8(l->isVolatile() ? 1 : 0);
      out_.u64(l->getAlign().value());
      out_.u32(static_cast<uint32_t>(l->getOrdering()));
    }
    if (const auto* s = llvm::dyn_cast<llvm::StoreInst>(&i)) {
      out_.u8(s->isVolatile() ? 1 : 0);
      out_.u64(s->getAlign().value());
      out_.u32(static_cast<uint32_t>(s->getOrdering()));
    }
    if (const auto* a = llvm::dyn_cast<llvm::AllocaInst>(&i)) {
      type(a->getAllocatedType());
      out_.u64(a->getAlign().value());
    }
    if (const auto* g = llvm::dyn_cast<llvm::GetElementPtrInst>(&i)) {
      type(g->getSourceElementType());
      out_.u8(g->isInBounds() ? 1 : 0);
    }
    if (const auto* c = llvm::dyn_cast<llvm::CallBase>(&i)) {
      type(c->getFunctionType());
      out_.u32(c->getCallingConv());
      attributes(c->getAttributes());
      if (const auto* call = llvm::dyn_cast<llvm::CallInst>(c)) out_.u32(call->getTailCallKind());
    }
    if (const auto* p = llvm::dyn_cast<llvm::PHINode>(&i)) {
      out_.u64(p->getNumIncomingValues());
      // A phi's incoming blocks are not among its operands; without them, swapping two
      // predecessors would go unnoticed.
      for (const llvm::BasicBlock* b : p->blocks()) out_.u32(blocks_.lookup(b));
    }
    if (const auto* e = llvm::dyn_cast<llvm::ExtractValueInst>(&i)) {
      out_.u64(e->getNumIndices());
      for (unsigned idx : e->indices()) out_.u32(idx);
    }
    if (const auto* e = llvm::dyn_cast<llvm::InsertValueInst>(&i)) {
      out_.u64(e->getNumIndices());
      for (unsigned idx : e->indices()) out_.u32(idx);
    }
    if (const auto* s = llvm::dyn_cast<llvm::ShuffleVectorInst>(&i)) {
      out_.u64(s->getShuffleMask().size());
      // An undefined mask element is -1 and is written as 0xFFFFFFFF.
      for (int m : s->getShuffleMask()) out_.u32(static_cast<uint32_t>(m));
    }
    if (const auto* r = llvm::dyn_cast<llvm::AtomicRMWInst>(&i)) out_.u32(r->getOperation());
    // Branch weights and other metadata that steer the generator: the kinds and their operand
    // counts are fixed texts, so the profile weights go in by value.
    if (const llvm::MDNode* prof = i.getMetadata(llvm::LLVMContext::MD_prof)) {
      out_.u8(1);
      out_.u64(prof->getNumOperands());
      for (const llvm::MDOperand& op : prof->operands()) {
        if (const auto* s = llvm::dyn_cast<llvm::MDString>(op.get())) {
          out_.text(s->getString());
        } else if (const auto* c = llvm::dyn_cast<llvm::ConstantAsMetadata>(op.get())) {
          operand(c->getValue());
        } else {
          out_.u64(kOther);
        }
      }
    } else {
      out_.u8(0);
    }
    out_.u64(i.getNumOperands());
    for (const llvm::Use& u : i.operands()) operand(u.get());
    // The source location, when the emitter set one.
    if (const llvm::DebugLoc& loc = i.getDebugLoc()) {
      out_.u32(loc.getLine());
      out_.u32(loc.getCol());
    } else {
      // Zeros stand in for an absent location, so each instruction ends with two location words.
      out_.u32(0);
      out_.u32(0);
    }
  }

  const llvm::Function& fn_;
  RecipeHasher& out_;
  llvm::DenseMap<const llvm::Value*, uint32_t> values_;
  llvm::DenseMap<const llvm::BasicBlock*, uint32_t> blocks_;
};

// SipHash-1-3 over an accumulated byte stream.
class Sip13 {
 public:
  void bytes(const void* data, std::size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    buf_.insert(buf_.end(), p, p + size);
  }
  void u8(uint8_t v) { bytes(&v, 1); }
  void u32(uint32_t v) {
    // Low byte first whatever the host's byte order: 0x01020304 is appended as 04 03 02 01.
    for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
  }
  uint64_t finish() const { return siphash13(buf_.data(), buf_.size()); }

 private:
  std::vector<uint8_t> buf_;
};

// b must lie in 1 .. 63, since a shift by 64 is undefined; the callers pass 13 to 32.
uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

// Absorbs the data in 8-byte little-endian words with c_rounds rounds each, then mixes the state
// with d_rounds rounds. Lengths need not be a multiple of 8, and empty input still absorbs one
// final block.
uint64_t siphash(int c_rounds, int d_rounds, uint64_t k0, uint64_t k1, const uint8_t* data,
                 std::size_t size) {
  uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
  uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  auto block = [&](uint64_t m) {
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) round();
    v0 ^= m;
  };
  std::size_t whole = size & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    uint64_t m = 0;
    for (int k = 0; k < 8; ++k) m |= static_cast<uint64_t>(data[i + k]) << (8 * k);
    block(m);
  }
  // The final block carries the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below it. For 13 bytes, one whole word is absorbed first, then bytes 8 .. 12 with 13 on top;
  // for 8 bytes the final block holds only the length.
  uint64_t last = static_cast<uint64_t>(size & 0xFF) << 56;
  for (std::size_t k = 0; k < (size & 7); ++k) last |= static_cast<uint64_t>(data[whole + k]) << (8 * k);
  block(last);
  v2 ^= 0xFF;
  for (int r = 0; r < d_rounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

uint64_t siphash13(const uint8_t* data, std::size_t size) { return siphash(1, 3, 0, 0, data, size); }

void hash_ir_function(const llvm::Function& fn, RecipeHasher& out) { Feeder(fn, out).run(); }

void hash_target(const JitTarget& target, RecipeHasher& out) {
  out.text(target.arch);
  out.text(target.triple);
  // The count keeps the settings from running into the feature text that follows.
  out.u64(target.settings.size());
  out.bytes(std::span<const uint8_t>(target.settings));
  std::string features = target.cpu + ";" + target.feature_string();
  out.u64(features.size());
  out.bytes(std::string_view(features));
}

std::array<uint8_t, 32> ir_digest(const llvm::Function& fn, const JitTarget& target) {
  RecipeHasher s;
  hash_ir_function(fn, s);
  hash_target(target, s);
  const auto digest = s.finish();
  // The function has no way to report failure, so without a digest the process ends rather than
  // return a made-up identity under which different code could be confused.
  if (!digest) {
    std::fputs("translate: SHA-256 is unavailable\n", stderr);
    std::abort();
  }
  return *digest;
}

IrFingerprint ir_fingerprint(const std::array<uint8_t, 32>& digest, const Jit& jit) {
  Sip13 a, b;
  a.u64(32);
  a.bytes(digest.data(), digest.size());
  // The extra leading word is the only difference between the two streams; it makes b a second
  // 64-bit hash of the same content instead of a copy of a.
  b.u64(0x9E3779B97F4A7C15ull);
  b.u64(32);
  b.bytes(digest.data(), digest.size());
  std::vector<std::pair<std::string_view, uint32_t>> declared;
  for (const auto& [name, id] : jit.declared()) declared.emplace_back(name, id);
  // Sorting by name makes the result independent of the order in which declared() yields its
  // entries. The extra symbols below are not sorted, so their order counts.
  std::sort(declared.begin(), declared.end());
  for (Sip13* s : {&a, &b}) {
    s->u64(declared.size());
    for (const auto& [name, id] : declared) {
      s->bytes(name.data(), name.size());
      // 0xFF cannot occur in UTF-8 text, so it marks the end of a name whose length is not
      // written.
      s->u8(0xFF);
      s->u32(id);
      // The address the name resolves to: two Jits with other helper tables must not share code.
      s->u64(reinterpret_cast<uintptr_t>(jit.registered_address(name)));
    }
    for (const ExtraSymbol& e : jit.extra_symbols()) {
      s->bytes(e.name.data(), e.name.size());
      s->u8(0xFF);
      s->u64(reinterpret_cast<uintptr_t>(e.host_function));
      s->u32(e.dsp_address);
      s->u8(e.arity);
    }
  }
  return {a.finish(), b.finish()};
}

}  // namespace quimbo::translate
