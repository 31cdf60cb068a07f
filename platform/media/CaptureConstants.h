// Names the capture host and its processors share: port types, processor
// option keys, camera-information keys, stream-metadata keys and sample-buffer
// attachment keys. Port types are the strings processors compare them with;
// the other values are this platform's own.
#pragma once

namespace media {

// Port types (keys of the camera information, "PortType" of frame metadata).
inline constexpr const char* kTavCapturePortType_BackFacingCamera = "PortTypeBack";
inline constexpr const char* kTavCapturePortType_BackFacingTelephotoCamera = "PortTypeBackTelephoto";

// Processor options.
inline constexpr const char* kTavCaptureSampleBufferProcessorOption_TuningParameters = "TuningParameters";
inline constexpr const char* kTavCaptureSampleBufferProcessorOption_CameraInfoByPortType = "CameraInfoByPortType";
// A directory path (string): a processor that keeps debug dumps writes the
// images of each run there. Absent or empty: nothing is written.
inline constexpr const char* kTavCaptureSampleBufferProcessorOption_DebugDumpDirectory = "DebugDumpDirectory";

// Camera information, one dictionary per port type.
// 12 floats (48 bytes), a row-major 3x4 [R | t], t in millimetres.
inline constexpr const char* kTavCaptureCameraInfoKey_CameraViewMatrix = "CameraViewMatrix";
// Number, micrometres.
inline constexpr const char* kTavCaptureCameraInfoKey_PixelSize = "PixelSize";
// Dictionary of the two polynomials below.
inline constexpr const char* kTavCaptureCameraInfoKey_GeometricDistortionCoefficients =
    "GeometricDistortionCoefficients";
// Data of 16 floats each.
inline constexpr const char* kTavCaptureStreamGDCCoefficientsKey_BasePolynomial = "BasePolynomial";
inline constexpr const char* kTavCaptureStreamGDCCoefficientsKey_DynamicPolynomial = "DynamicPolynomial";

// Stream metadata of one frame.
inline constexpr const char* kTavCaptureStreamMetadata_PortType = "PortType";
// The metadata of the reference frame of a bracketed capture.
inline constexpr const char* kTavCaptureStreamMetadata_ReferenceFrameMetadata = "ReferenceFrameMetadata";
// Number, micrometres.
inline constexpr const char* kTavCaptureStreamMetadata_PinholeCameraFocalLength = "PinholeCameraFocalLength";
// Points in dictionary form (TavPoint), raw-sensor pixels.
inline constexpr const char* kTavCaptureStreamMetadata_OpticalCenter = "OpticalCenter";
inline constexpr const char* kTavCaptureStreamMetadata_DistortionOpticalCenter = "DistortionOpticalCenter";
// Numbers, pixels.
inline constexpr const char* kTavCaptureStreamMetadata_RawSensorWidth = "RawSensorWidth";
inline constexpr const char* kTavCaptureStreamMetadata_RawSensorHeight = "RawSensorHeight";
inline constexpr const char* kTavCaptureStreamMetadata_DynamicDistortionFactor = "DynamicDistortionFactor";
// Lens (sphere) positions recorded by the image stabilisation: an array of
// dictionaries with kTavCaptureISPHallSampleKey_* entries.
inline constexpr const char* kTavCaptureStreamMetadata_ISPHallData = "ISPHallData";
inline constexpr const char* kTavCaptureISPHallSampleKey_Time = "Time";  // seconds
inline constexpr const char* kTavCaptureISPHallSampleKey_X = "X";        // micrometres
inline constexpr const char* kTavCaptureISPHallSampleKey_Y = "Y";        // micrometres
// Number, seconds.
inline constexpr const char* kTavCaptureStreamMetadata_ExposureTime = "ExposureTime";
// The sensor region the image signal processor scaled into the output buffer:
// a dictionary with "X", "Y", "Width" and "Height" in binned sensor pixels.
inline constexpr const char* kTavCaptureStreamMetadata_ISPCropRect = "ISPCropRect";

// Sample-buffer attachments.
inline constexpr const char* kTavCaptureSampleBufferAttachmentKey_MetadataDictionary = "MetadataDictionary";
// A time in dictionary form (TavTime); also carried in frame metadata.
inline constexpr const char* kTavCaptureSampleBufferAttachmentKey_OriginalPresentationTimeStamp =
    "OriginalPresentationTimeStamp";

}  // namespace media
