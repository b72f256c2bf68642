// The Device Link as "Devices & remote control" drives it: its status, the
// remote-control switch and this device's name.
import { type DeviceLinkStatus } from "../lib/device_link";
import { type SessionController } from "./session";

export class DeviceLinkControls {
  constructor(private readonly session: SessionController) {}

  status(): Promise<DeviceLinkStatus> {
    return this.session.desktop.call("device_link_status");
  }

  /** Calls `handler` with every status the link publishes until the returned function runs. */
  onStatus(handler: (status: DeviceLinkStatus) => void): () => void {
    return this.session.desktop.on("device-link://status", handler);
  }

  /**
   * Turning remote control off forgets the account the link was bound to;
   * turning it on again binds whoever is signed in.
   */
  async setEnabled(enabled: boolean): Promise<DeviceLinkStatus> {
    const next = await this.session.desktop.call("device_link_set_enabled", { enabled });
    if (enabled && next?.state === "signedOut") this.session.bindDeviceLink();
    return next;
  }

  rename(name: string): Promise<DeviceLinkStatus> {
    return this.session.desktop.call("device_link_rename_device", { name });
  }
}
