// The GPU registration toolbox: the pipelines and GPU resources of the
// reference pyramid and corner grid, of NCC matching with the transform
// solvers and warp, of histogram brightness mapping and of the special image
// converter. Used from one thread at a time; all GPU work goes to the
// context's single queue.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>

#include "RegToolbox/RegToolboxTypes.h"
#include "kovrel/Kovrel.h"
#include "media/PixelBuffer.h"
#include "media/TavKovrelContext.h"

// Holds the two arguments that a dispatchThreadgroups call takes: how many groups, and the shape
// of one group. The grid covered is their product per axis, so 4 groups of 32 threads span 128
// pixels.
struct RegToolboxDispatchInfo {
  kovrel::Size threadgroupsPerGrid;
  kovrel::Size threadsPerThreadgroup;
  bool operator==(const RegToolboxDispatchInfo&) const = default;
};

// The eight entries match _pyramidLevelsDim and the two pyramid image arrays, so a change to the
// number of levels has to be made in each of them together.
struct RegToolboxLevelDispatchInfo {
  RegToolboxDispatchInfo level[8];
};

// The zero defaults mean that a level which was never given a size compares equal to
// RegToolboxLevelSize{}.
struct RegToolboxLevelSize {
  uint32_t width = 0, height = 0;
  bool operator==(const RegToolboxLevelSize&) const = default;
};

// Threadgroup shape for an exact grid of width x height threads.
RegToolboxDispatchInfo ComputeDispatchSize(const kovrel::ComputePipelineState& pipeline, uint64_t width,
                                           uint64_t height);
// The same from the pipeline's two limits (what the function reads of it).
RegToolboxDispatchInfo ComputeDispatchSize(uint32_t threadExecutionWidth, uint32_t maxTotalThreadsPerThreadgroup,
                                           uint64_t width, uint64_t height);

// Brightness correction from a 256-bin histogram; true when `table` was
// filled and the mapping variant must be used. `gain` is always written.
bool ComputePixelMappingFromHistogram(const RegToolboxHistogram* histogram, uint8_t table[256], float* gain);

// 0 when the region is NULL or lies inside the unit square, else -1.
int32_t ValidateNormalizedROI(const RegToolboxRect* roi);

// The reference image, its pyramid, the corner grid and the working buffers are members, so they
// carry over from one call to the next. That shared state is why calls must not overlap. Copying
// is deleted because a copy would hold the same GPU buffers and textures through its shared
// pointers, and two objects would then write into one set.
class RegToolboxGPU {
 public:
  static std::shared_ptr<RegToolboxGPU> initWithKovrelContext(std::shared_ptr<media::TavKovrelContext> kovrelContext);
  ~RegToolboxGPU();
  RegToolboxGPU(const RegToolboxGPU&) = delete;
  RegToolboxGPU& operator=(const RegToolboxGPU&) = delete;

  // The per-level arrays have eight entries, so numPyrLevels has to stay within 8. Image and grid
  // sizes are separate arguments; the grid counts cells, not pixels.
  int32_t AllocateResources(uint32_t numPyrLevels, uint32_t imageWidth, uint32_t imageHeight, uint32_t gridWidth,
                            uint32_t gridHeight, uint32_t templateRadius, uint32_t searchRadius, float minNCCThreshold);
  // The caller gives just the image size here, and learns the number of corners through
  // numberOfCorners, which it needs to size an array of pairs.
  int32_t AllocateResourcesSimple(uint32_t imageWidth, uint32_t imageHeight, uint32_t* numberOfCorners);
  // The resources are held by shared_ptr, so a texture or buffer that a caller copied from an
  // accessor outlives its release here.
  int32_t ReleaseResources();

  int32_t ProcessReferenceImage(const std::shared_ptr<kovrel::Texture>& inTextureLuma,
                                const RegToolboxHistogram* histogram, bool doWaitForIdle);
  // With a transform requested, a fit that fails (too few pairs, collinear
  // points) returns -1 after filling the pairs and an identity with no pairs
  // in solverValueU32. So does warpTargetImage, once it has waited.
  int32_t computeTransform(const std::shared_ptr<kovrel::Texture>& inTextureLuma, RegToolboxTransform* transform,
                           RegToolboxKeypointPair* outputCorners, int32_t solverSelector,
                           const RegToolboxHistogram* histogram, const RegToolboxRect* roi);
  // The outputs come first and the inputs after them, the reverse of specialImageConverterA. All
  // four textures have the same type, so swapped arguments still compile.
  int32_t warpTargetImage(const std::shared_ptr<kovrel::Texture>& outTexLuma,
                          const std::shared_ptr<kovrel::Texture>& outTexChma,
                          const std::shared_ptr<kovrel::Texture>& inTexLuma,
                          const std::shared_ptr<kovrel::Texture>& inTexChma, int32_t solverSelector,
                          const RegToolboxHistogram* histogram, const RegToolboxRect* roi, bool doWaitForIdle);
  // Works on pixel buffers rather than textures, one input followed by three outputs. Their order
  // matters, since the compiler cannot tell the four apart.
  int32_t specialImageConverterA(const media::PixelBufferRef& inTexture, const media::PixelBufferRef& outTexture1,
                                 const media::PixelBufferRef& outTexture2, const media::PixelBufferRef& outTexture3,
                                 bool doWaitForIdle);

  // The caller chooses the solver by passing its pipeline together with the buffer that receives
  // the results. The result words run up to index 15, so the buffer needs at least 16 x 4 = 64
  // bytes. Words 4 to 15 are three matrix columns of four words each, unlike the nine row-major
  // floats of RegToolboxTransform.
  int32_t computeTransformInternal(const std::shared_ptr<kovrel::Texture>& inTextureLuma,
                                   const std::shared_ptr<kovrel::ComputePipelineState>& solverKernel,
                                   const std::shared_ptr<kovrel::Buffer>& solverOutputResults,
                                   const RegToolboxHistogram* histogram, const RegToolboxRect* roi,
                                   bool waitForCompletion);
  std::shared_ptr<kovrel::ComputePipelineState> InstantiatePipelineState(
      const char* kernelName, const kovrel::FunctionConstantValues* constants);

  // Read access for callers and tests.
  bool resourcesAvailable() const { return _resourcesAvailable; }
  uint32_t numPyrLevels() const { return _numPyrLevels; }
  uint32_t imageWidth() const { return _imageWidth; }
  uint32_t imageHeight() const { return _imageHeight; }
  uint32_t gridWidth() const { return _gridWidth; }
  uint32_t gridHeight() const { return _gridHeight; }
  uint32_t gridNumCells() const { return _gridNumCells; }
  uint32_t searchArea() const { return _searchArea; }
  // Returns a reference into the object, so it must not outlive the toolbox and it shows later
  // changes; copy the record to keep a snapshot.
  const RegToolboxNccParamsFixed& nccParmsFixed() const { return _nccParmsFixed; }
  // The level is not checked and must be 0 to 7. It returns a copy, unlike the dispatch accessors
  // below.
  RegToolboxLevelSize pyramidLevelDim(uint32_t level) const { return _pyramidLevelsDim[level]; }
  const RegToolboxLevelDispatchInfo& infoDownscale2to1() const { return _infoDownscale2to1; }
  const RegToolboxLevelDispatchInfo& infoSimple3x3BoxFilter() const { return _infoSimple3x3BoxFilter; }
  const RegToolboxLevelDispatchInfo& infoCornerResponse() const { return _infoCornerResponse; }
  const RegToolboxLevelDispatchInfo& infoCornerDetectionFirstPass4x4() const {
    return _infoCornerDetectionFirstPass4x4;
  }
  const RegToolboxDispatchInfo& infoCornerDetectionFinalPass() const { return _infoCornerDetectionFinalPass; }
  // v indexes an array of four without a check, so it must be 0 to 3.
  const RegToolboxDispatchInfo& infoNccMatch(int v) const { return _infoNccMatch[v]; }
  const RegToolboxDispatchInfo& infoWarpImage() const { return _infoWarpImage; }
  // i must be 0 to 7. An entry that holds no texture gives a null pointer, so test the result
  // before use; copy the pointer to keep the texture beyond a release.
  const std::shared_ptr<kovrel::Texture>& pyramid1Image(int i) const { return _pyramid1Image[i]; }
  const std::shared_ptr<kovrel::Texture>& pyramid2Image(int i) const { return _pyramid2Image[i]; }
  const std::shared_ptr<kovrel::Texture>& pyramid1Initial() const { return _pyramid1Initial; }
  const std::shared_ptr<kovrel::Texture>& pyramid1CornerResponse() const { return _pyramid1CornerResponse; }
  const std::shared_ptr<kovrel::Texture>& cornerDetectIntermediateTexture() const {
    return _cornerDetectIntermediateTexture;
  }
  const std::shared_ptr<kovrel::Buffer>& pyramid1Corners() const { return _pyramid1Corners; }
  const std::shared_ptr<kovrel::Buffer>& pyramid2Corners() const { return _pyramid2Corners; }
  const std::shared_ptr<kovrel::Buffer>& nccWorkStorage() const { return _nccWorkStorage; }
  const std::shared_ptr<kovrel::Buffer>& internalTransformResults() const { return _internalTransformResults; }
  const std::shared_ptr<kovrel::Buffer>& internalSolverElemList() const { return _internalSolverElemList; }
  const std::shared_ptr<kovrel::Texture>& referenceImage() const { return _referenceImage; }
  bool referenceImagePixelMappingFlag() const { return _referenceImagePixelMappingFlag; }
  float referenceImagePixelHistCoef() const { return _referenceImagePixelHistCoef; }
  // Never null, because it points at a member array of 256 bytes. A non-null result therefore does
  // not show that a table was filled.
  const uint8_t* referenceImagePixelMapping() const { return _referenceImagePixelMapping; }

 private:
  // Private, so std::make_shared cannot build the object; creation goes through the static
  // factory.
  RegToolboxGPU() = default;
  // Trace marker and timing handler around a work buffer (stage 10 or 20).
  void addTracePoints(const std::shared_ptr<kovrel::CommandBuffer>& work, uint64_t stage);
  // bind receives the pass's encoder, for arguments that differ from pass to pass. The initializer
  // list refers to a temporary array that ends with the call, so it must not be stored.
  bool encodePass(const std::shared_ptr<kovrel::CommandBuffer>& cmdBuf,
                  const std::shared_ptr<kovrel::ComputePipelineState>& pipeline,
                  std::initializer_list<std::shared_ptr<kovrel::Texture>> textures, const RegToolboxDispatchInfo& info,
                  const std::function<void(kovrel::ComputeCommandEncoder&)>& bind);

  // Declared first and therefore destroyed last: the pipelines, textures and buffers below drop
  // their references before this one lets go of the context.
  std::shared_ptr<media::TavKovrelContext> _kovrelContext;
  bool _resourcesAvailable = false;
  uint32_t _numPyrLevels = 0;
  uint32_t _imageWidth = 0, _imageHeight = 0;
  RegToolboxNccParamsFixed _nccParmsFixed{};
  uint32_t _searchArea = 0;
  uint32_t _gridWidth = 0, _gridHeight = 0, _gridNumCells = 0;
  RegToolboxLevelSize _pyramidLevelsDim[8];
  std::shared_ptr<kovrel::ComputePipelineState> _pplnDownscale2to1, _pplnDownscale2to1WithMapping;
  RegToolboxLevelDispatchInfo _infoDownscale2to1{};
  std::shared_ptr<kovrel::ComputePipelineState> _pplnSimple3x3BoxFilter;
  RegToolboxLevelDispatchInfo _infoSimple3x3BoxFilter{};
  std::shared_ptr<kovrel::ComputePipelineState> _pplnCornerResponse;
  RegToolboxLevelDispatchInfo _infoCornerResponse{};
  std::shared_ptr<kovrel::ComputePipelineState> _pplnCornerDetectionFirstPass4x4;
  RegToolboxLevelDispatchInfo _infoCornerDetectionFirstPass4x4{};
  std::shared_ptr<kovrel::ComputePipelineState> _pplnCornerDetectionFinalPass;
  RegToolboxDispatchInfo _infoCornerDetectionFinalPass{};
  // Entry v belongs with _infoNccMatch[v]. A threadgroup shape depends on the limits of its own
  // pipeline, so the two arrays must be filled and indexed alike.
  std::shared_ptr<kovrel::ComputePipelineState> _pplnNccMatch[4];
  RegToolboxDispatchInfo _infoNccMatch[4]{};
  // The three solvers have no stored threadgroup shape beside them, unlike the passes above.
  std::shared_ptr<kovrel::ComputePipelineState> _pplnRigidSolver, _pplnAffineSolver, _pplnHomographySolver;
  std::shared_ptr<kovrel::ComputePipelineState> _pplnWarpImage;
  RegToolboxDispatchInfo _infoWarpImage{};
  std::shared_ptr<kovrel::ComputePipelineState> _pplnSpecialImageConverterA;
  std::shared_ptr<kovrel::Texture> _referenceImage;
  bool _referenceImagePixelMappingFlag = false;
  // Starts at 1.0, the factor that leaves a multiplied value unchanged.
  float _referenceImagePixelHistCoef = 1.0f;
  // One entry for each 8-bit value. It starts as zeros, not as an identity table, so it has to be
  // filled before a lookup in it means anything.
  uint8_t _referenceImagePixelMapping[256] = {};
  std::shared_ptr<kovrel::Texture> _pyramid1Image[8], _pyramid2Image[8];
  std::shared_ptr<kovrel::Texture> _pyramid1Initial;
  std::shared_ptr<kovrel::Texture> _pyramid1CornerResponse;
  std::shared_ptr<kovrel::Buffer> _pyramid1Corners;
  std::shared_ptr<kovrel::Texture> _cornerDetectIntermediateTexture;
  std::shared_ptr<kovrel::Buffer> _pyramid2Corners;
  std::shared_ptr<kovrel::Buffer> _nccWorkStorage;
  std::shared_ptr<kovrel::Buffer> _internalTransformResults;
  // With one 20-byte RegToolboxSolverElem per grid cell, a grid of 40 x 30 cells takes 1200 x 20 =
  // 24000 bytes.
  std::shared_ptr<kovrel::Buffer> _internalSolverElemList;
};
