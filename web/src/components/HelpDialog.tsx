import { ModalDialog } from './ModalDialog';
import { INTERFACE_VERSION } from '../lib/version';

const SECTIONS: { title: string; body: string }[] = [
  {
    title: '开始或继续一个项目',
    body: '在“无限画布”打开或新建一个本地项目，可从预设开始。Ctrl+1–6 切换页面；在画布中 Ctrl+F 查找，Ctrl+Z / Ctrl+Y 撤销和重做。',
  },
  { title: '创建技能与使用智能助手', body: '在“技能管理”写下工作方法，智能助手按技能读取材料、拟定步骤并在画布上执行。' },
  { title: '技能节点、交付包与切图', body: '技能节点把结果交付到带清单的文件夹；宫格图片可切分为单张参考图。' },
  { title: '找回、比较和继续旧方案', body: '“生图历史”保存每次生成的提示词、参数与结果，可复用提示词或回到来源画布继续。' },
  {
    title: '生成失败、结果未知或下载失败',
    body: '先查看任务状态；“重试下载”只重新下载结果，不会再次生成。Eagle 或文件夹失败时只重试那一步。',
  },
  {
    title: '保存、迁移和恢复记录',
    body: '项目可导出为备份并在另一台电脑导入；删除的项目先进入回收站。保留策略保存后生效，清理只删除记录，已入选的结果不会被清理。',
  },
  { title: '从作品提炼规范', body: '在历史中选出优秀作品，学习分析会提出规则修改，确认后写入规范的新版本。' },
  { title: 'Eagle、图币和联系管理员', body: '连接本机 Eagle 后结果可自动归档；图币不足时请联系管理员。' },
  {
    title: '反馈画布卡顿（性能记录）',
    body: 'Ctrl+Alt+R 开始和结束 15 到 30 秒的拖动与缩放记录；结果只有数字，会复制到剪贴板，不会上传。',
  },
  {
    title: '本地资料与云端处理',
    body: '项目、历史和素材保存在这台电脑上；帮写、识图和生成会把所需的提示词、规则和参考图发送到托管服务。',
  },
];

export function HelpDialog({ onClose }: { onClose: () => void }) {
  return (
    <ModalDialog title="Lumidra 使用帮助" onClose={onClose} className="product-help">
      <p>围绕一个本地项目组织素材、生成方案、比较并保存结果。</p>
      {SECTIONS.map((section, index) => (
        <details key={section.title} open={index === 0}>
          <summary>{section.title}</summary>
          <p>{section.body}</p>
        </details>
      ))}
    </ModalDialog>
  );
}

export function ReleaseNotesDialog({ onClose }: { onClose: () => void }) {
  return (
    <ModalDialog title={`Lumidra ${INTERFACE_VERSION} · 版本说明`} onClose={onClose} className="release-notes">
      <p>本机已安装版本：{INTERFACE_VERSION}。以下为当前版本的更新说明；检查新版请使用设置页的“检查更新”。</p>
      <ul>
        <li>修复智能助手思考强度被样式隐藏的问题，输入框下方可直接选择。</li>
        <li>后台模型价格直接显示在输入框中，管理员手动修改并保存；不自动获取或覆盖报价。</li>
        <li>保留统一文件夹、实际用量计费、团队调度、任务恢复与更新签名校验。</li>
      </ul>
      <p>更新会先下载并校验安装包，经你确认后才会关闭应用并安装；安装前可在项目列表导出备份。更新不会自动重新执行生成任务。</p>
    </ModalDialog>
  );
}
