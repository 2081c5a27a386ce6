// The package's ES module entry: the same objects as the CommonJS entry.
import velmor from './index.js';

export const {
  xxh128,
  XxHash128Stream,
  createXxHash128,
  hashStream,
  hashFile,
  hashFileSync,
  hashFiles,
  hashFileList,
  filesEqual,
  FileHashCache,
  lz4,
  findProjectRoot,
  findProjectRootSync,
  findNearest,
  findNearestSync,
  scan,
  scanSync,
  hashTree,
  cpuFeatures,
  poolTrim,
} = velmor;
export default velmor;
