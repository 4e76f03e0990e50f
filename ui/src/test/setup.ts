import { installFakeBridge } from './fakeBridge';
installFakeBridge();
