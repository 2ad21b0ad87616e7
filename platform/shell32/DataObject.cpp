// Global memory, storage media, the file-drop list and the shell's data object for a selection.
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "ShellHost.h"
#include "shlobj.h"

namespace {

// Emulates global memory with a table of blocks and builds the CF_HDROP drop list on top of it.
// CHDropDataObject writes a DROPFILES header and its paths into a new block, DragQueryFileA reads
// such a block back, and ReleaseStgMedium frees it. The handle functions share the table under one
// mutex, so a block must come from GlobalAlloc here to be recognised by the others.
struct GlobalBlock {
    std::vector<BYTE> bytes;
    bool fixed = false;
    LONG locks = 0;
};

// Guards both the table and the handle counter below.
std::mutex gGlobalMutex;
// Keyed by handle value: the data address for a fixed block, a made-up number for a moveable one.
std::map<uintptr_t, GlobalBlock> gGlobals;
uintptr_t gNextMoveable = 0x00A00004;

// The caller must hold gGlobalMutex, and must keep holding it while it uses the returned pointer.
GlobalBlock* FindBlock(HGLOBAL h) {
    auto it = gGlobals.find(reinterpret_cast<uintptr_t>(h));
    return it == gGlobals.end() ? nullptr : &it->second;
}

}  // namespace

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    GlobalBlock block;
    // At least one byte is allocated, so that even a request for zero bytes has an address to
    // serve as a fixed handle.
    block.bytes.assign(dwBytes ? dwBytes : 1, 0);  // zeroed whether asked or not
    block.fixed = !(uFlags & GMEM_MOVEABLE);
    std::lock_guard lock(gGlobalMutex);
    uintptr_t handle = 0;
    if (block.fixed) {
        handle = reinterpret_cast<uintptr_t>(block.bytes.data());
    } else {
        handle = gNextMoveable;
        // The counter only rises, so the handle of a freed moveable block is not handed out again.
        gNextMoveable += 8;
    }
    // Takes back the extra byte of an empty request, so GlobalSize reports 0. Shrinking does not
    // reallocate and moving the vector keeps its buffer, so a fixed handle still equals the data
    // address.
    block.bytes.resize(dwBytes);
    gGlobals.emplace(handle, std::move(block));
    return reinterpret_cast<HGLOBAL>(handle);
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem) {
    std::lock_guard lock(gGlobalMutex);
    GlobalBlock* b = FindBlock(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Fixed blocks are not counted, which is why GlobalUnlock reports them as not locked.
    if (!b->fixed) ++b->locks;
    return b->bytes.data();
}

// FALSE has two meanings, told apart by the last error. After two locks, the first unlock returns
// TRUE, the second FALSE with NO_ERROR, and a third FALSE with ERROR_NOT_LOCKED.
BOOL WINAPI GlobalUnlock(HGLOBAL hMem) {
    std::lock_guard lock(gGlobalMutex);
    GlobalBlock* b = FindBlock(hMem);
    if (!b) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (b->fixed || b->locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    --b->locks;
    if (b->locks > 0) return TRUE;
    SetLastError(NO_ERROR);
    return FALSE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem) {
    std::lock_guard lock(gGlobalMutex);
    GlobalBlock* b = FindBlock(hMem);
    return b ? b->bytes.size() : 0;
}

// Returns null on success and the handle itself on failure. The lock count is not consulted, so
// pointers from GlobalLock end here even if still locked.
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem) {
    std::lock_guard lock(gGlobalMutex);
    if (gGlobals.erase(reinterpret_cast<uintptr_t>(hMem)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return hMem;
    }
    return nullptr;
}

void WINAPI ReleaseStgMedium(LPSTGMEDIUM pmedium) {
    if (!pmedium) return;
    if (pmedium->pUnkForRelease) {
        // The giver frees the data when its object goes.
        if (pmedium->tymed == TYMED_ISTREAM || pmedium->tymed == TYMED_ISTORAGE) {
            reinterpret_cast<IUnknown*>(pmedium->pstm)->Release();
        }
        pmedium->pUnkForRelease->Release();
    } else {
        switch (pmedium->tymed) {
            case TYMED_HGLOBAL:
                if (pmedium->hGlobal) GlobalFree(pmedium->hGlobal);
                break;
            case TYMED_FILE:
                CoTaskMemFree(pmedium->lpszFileName);
                break;
            case TYMED_ISTREAM:
            case TYMED_ISTORAGE:
                if (pmedium->pstm) reinterpret_cast<IUnknown*>(pmedium->pstm)->Release();
                break;
            default:
                break;
        }
    }
    // Clearing the medium means that a second call finds nothing left to release.
    pmedium->tymed = TYMED_NULL;
    pmedium->hGlobal = nullptr;
    pmedium->pUnkForRelease = nullptr;
}

// Lists all paths in the block first, then answers from that list. The result is the number of
// files, the length of a path or the number of characters copied, depending on iFile and lpszFile.
UINT WINAPI DragQueryFileA(HDROP hDrop, UINT iFile, LPSTR lpszFile, UINT cch) {
    SIZE_T size = GlobalSize(hDrop);
    auto* base = static_cast<const BYTE*>(GlobalLock(hDrop));
    if (!base) return 0;
    UINT result = 0;
    DROPFILES header{};
    // In a block too small for the header, the header stays zero and no paths are found.
    if (size >= sizeof header) std::memcpy(&header, base, sizeof header);
    size_t width = header.fWide ? sizeof(WCHAR) : 1;
    // Walk the list without reading past the block, whatever the header claims.
    auto charAt = [&](size_t offset) -> unsigned {
        if (offset + width > size) return 0;
        if (width == 1) return base[offset];
        WCHAR c;
        std::memcpy(&c, base + offset, sizeof c);
        return c;
    };
    std::vector<std::pair<size_t, size_t>> paths;  // offset, length in characters
    if (size >= sizeof header && header.pFiles >= sizeof header) {
        size_t at = header.pFiles;
        while (at + width <= size && charAt(at) != 0) {
            size_t length = 0;
            while (at + (length + 1) * width <= size && charAt(at + length * width) != 0) ++length;
            paths.push_back({at, length});
            at += (length + 1) * width;
        }
    }
    if (iFile == 0xFFFFFFFF) {
        result = static_cast<UINT>(paths.size());
    } else if (iFile < paths.size()) {
        auto [offset, length] = paths[iFile];
        if (!lpszFile) {
            result = static_cast<UINT>(length);
        } else if (cch > 0) {
            // Leaves room for the terminator: a three-character path with cch = 3 copies two
            // characters and returns 2.
            size_t n = std::min<size_t>(length, cch - 1);
            for (size_t k = 0; k < n; ++k) {
                unsigned c = charAt(offset + k * width);
                lpszFile[k] = static_cast<char>(c < 0x100 ? c : '?');
            }
            lpszFile[n] = 0;
            result = static_cast<UINT>(n);
        }
    }
    GlobalUnlock(hDrop);
    return result;
}

namespace shell32 {

namespace {

// What the shell hands a context-menu handler for a selection: CF_HDROP in global memory, content aspect.
class CHDropDataObject final : public IDataObject {
  public:
    explicit CHDropDataObject(std::vector<std::string> paths) : paths_(std::move(paths)) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IDataObject)) {
            *ppv = static_cast<IDataObject*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++references_); }
    STDMETHODIMP_(ULONG) Release() override {
        // The new count is kept in a local because the object may be gone by the return.
        LONG n = --references_;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // Builds a new block on each call. With pUnkForRelease null the caller owns it, and
    // ReleaseStgMedium frees it through GlobalFree.
    STDMETHODIMP GetData(FORMATETC* f, STGMEDIUM* medium) override {
        if (!f || !medium) return E_INVALIDARG;
        HRESULT hr = QueryGetData(f);
        if (FAILED(hr)) return hr;
        size_t bytes = sizeof(DROPFILES) + 1;
        for (auto& p : paths_) bytes += p.size() + 1;
        HGLOBAL h = GlobalAlloc(GHND, bytes);
        if (!h) return E_OUTOFMEMORY;
        auto* base = static_cast<BYTE*>(GlobalLock(h));
        DROPFILES header{};
        // The paths follow the header directly. fWide stays zero, which marks the text as narrow.
        header.pFiles = sizeof(DROPFILES);
        std::memcpy(base, &header, sizeof header);
        size_t at = sizeof header;
        for (auto& p : paths_) {
            std::memcpy(base + at, p.c_str(), p.size() + 1);
            at += p.size() + 1;
        }
        base[at] = 0;
        GlobalUnlock(h);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = h;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    STDMETHODIMP GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    // The order of the checks decides which error a request with several mismatches gets. tymed is
    // a mask, so asking for other media as well is accepted.
    STDMETHODIMP QueryGetData(FORMATETC* f) override {
        if (!f) return E_INVALIDARG;
        if (f->cfFormat != CF_HDROP) return DV_E_FORMATETC;
        if (f->dwAspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
        if (f->lindex != -1) return DV_E_LINDEX;
        if (!(f->tymed & TYMED_HGLOBAL)) return DV_E_TYMED;
        return S_OK;
    }
    STDMETHODIMP GetCanonicalFormatEtc(FORMATETC*, FORMATETC* out) override {
        if (out) out->ptd = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP EnumFormatEtc(DWORD, IEnumFORMATETC** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return OLE_E_ADVISENOTSUPPORTED;
    }
    STDMETHODIMP DUnadvise(DWORD) override { return OLE_E_ADVISENOTSUPPORTED; }
    STDMETHODIMP EnumDAdvise(IEnumSTATDATA** out) override {
        if (out) *out = nullptr;
        return OLE_E_ADVISENOTSUPPORTED;
    }

  private:
    // Private, so that only Release can destroy the object.
    ~CHDropDataObject() = default;
    std::vector<std::string> paths_;
    std::atomic<LONG> references_{1};
};

}  // namespace

// The caller owns the first reference and must release it.
IDataObject* CreateHDropDataObject(const std::vector<std::string>& paths) {
    return new CHDropDataObject(paths);
}

size_t LiveGlobalBlocks() {
    std::lock_guard lock(gGlobalMutex);
    return gGlobals.size();
}

}  // namespace shell32
